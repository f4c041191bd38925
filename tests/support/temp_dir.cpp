#include "support/temp_dir.h"

#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/uuid.h"

namespace testsupport {

namespace {
// The folders set by the live ScopedKnownFolder objects, innermost last.
std::map<platform::KnownFolder, std::vector<std::optional<std::filesystem::path>>>& known_stack() {
    static std::map<platform::KnownFolder, std::vector<std::optional<std::filesystem::path>>> s;
    return s;
}
}  // namespace

TempDir::TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto candidate = base / ("qwisp-test-" + platform::uuid_v4().substr(0, 12));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec) && !ec) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

namespace {

// Depth first, each entry once. On Windows a file that is still open (our handles share delete)
// stays listed until its last handle closes, and the library's remove_all then lists it again
// for ever; here it is simply left behind.
void remove_tree(const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) {
        std::vector<std::filesystem::path> entries;
        for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end;
             it.increment(ec)) {
            entries.push_back(it->path());
        }
        for (const auto& entry : entries) {
            remove_tree(entry);
        }
    }
    std::filesystem::remove(p, ec);
}

}  // namespace

TempDir::~TempDir() {
    remove_tree(path_);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = platform::environment_variable(name_);
    platform::set_environment_variable(name_, value);
}

ScopedEnv::~ScopedEnv() {
    platform::set_environment_variable(name_, old_);
}

ScopedKnownFolder::ScopedKnownFolder(platform::KnownFolder which,
                                     std::optional<std::filesystem::path> folder)
    : which_(which) {
    known_stack()[which].push_back(folder);
    platform::set_known_folder_for_test(which, std::move(folder));
}

ScopedKnownFolder::~ScopedKnownFolder() {
    auto& stack = known_stack()[which_];
    stack.pop_back();
    if (stack.empty()) {
        platform::clear_known_folder_for_test(which_);
    } else {
        platform::set_known_folder_for_test(which_, stack.back());
    }
}

}  // namespace testsupport
