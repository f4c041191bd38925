#pragma once
// Switches the process to a locale whose decimal separator is a comma (de_DE.UTF-8), as GTK does
// on a German desktop. When the machine has no such locale installed, one is compiled with
// localedef into a temporary folder and found through LOCPATH.
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

class CommaLocale {
  public:
    CommaLocale();
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // Empty when active; otherwise why the locale could not be set up.
    const std::string& error() const { return error_; }

  private:
    std::string previous_;
    std::string error_;
    std::optional<TempDir> compiled_;
    std::optional<ScopedEnv> locpath_;
};

}  // namespace testsupport
