#pragma once
// Stops every whole-file replacement between writing its temporary file and renaming it, for the
// life of the object, as a crash or a full disk would.
#include <functional>
#include <utility>

#include "platform/fs.h"

namespace testsupport {

class InterruptedReplace {
  public:
    explicit InterruptedReplace(std::function<support::Status()> at_rename) {
        platform::test_hooks::set_before_rename(std::move(at_rename));
    }
    ~InterruptedReplace() { platform::test_hooks::set_before_rename({}); }
    InterruptedReplace(const InterruptedReplace&) = delete;
    InterruptedReplace& operator=(const InterruptedReplace&) = delete;
};

}  // namespace testsupport
