#pragma once
// Small helpers shared by the C++ tests.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/known_folders.h"

namespace testsupport {

// A fresh folder under the system's temp folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points a known folder (local application data, Documents) at a test's folder, or makes it
// unavailable with nullopt, for the life of the object; the same on every platform, where HOME and
// XDG variables only reach the Linux back end. Objects nest.
class ScopedKnownFolder {
  public:
    ScopedKnownFolder(platform::KnownFolder which, std::optional<std::filesystem::path> folder);
    ~ScopedKnownFolder();
    ScopedKnownFolder(const ScopedKnownFolder&) = delete;
    ScopedKnownFolder& operator=(const ScopedKnownFolder&) = delete;

  private:
    platform::KnownFolder which_;
};

}  // namespace testsupport
