/*
 * Answers a folder from a test's setting when there is one, else from the system. The setter, the
 * clearer and the reader share one set of slots under one mutex.
 */
#include "platform/known_folders.h"

#include <mutex>

namespace platform {

namespace {

struct TestFolders {
    std::mutex m;
    // Per folder: whether a test set it, and what it set.
    std::optional<std::optional<std::filesystem::path>> local, documents;

    std::optional<std::optional<std::filesystem::path>>& slot(KnownFolder which) {
        return which == KnownFolder::LocalAppData ? local : documents;
    }
};

TestFolders& test_folders() {
    static TestFolders folders;
    return folders;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder which) {
    {
        auto& t = test_folders();
        std::lock_guard g(t.m);
        if (auto& set = t.slot(which)) {
            // May itself be none: a folder a test made unavailable is answered here, without
            // asking the system.
            return *set;
        }
    }
    // The lock ended with the block above, so the system is asked without holding it.
    return system_known_folder(which);
}

void set_known_folder_for_test(KnownFolder which, std::optional<std::filesystem::path> folder) {
    auto& t = test_folders();
    std::lock_guard g(t.m);
    // Fills the outer optional even when folder is none.
    t.slot(which).emplace(std::move(folder));
}

void clear_known_folder_for_test(KnownFolder which) {
    auto& t = test_folders();
    std::lock_guard g(t.m);
    t.slot(which).reset();
}

}  // namespace platform
