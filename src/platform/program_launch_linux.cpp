#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/descriptor_limit.h"
#include "platform/fs.h"
#include "platform/program_launch.h"

extern char** environ;

namespace platform {

std::filesystem::path own_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

support::Status make_owner_executable(const std::filesystem::path& program) {
    if (::chmod(program.c_str(), 0700) != 0) {
        return support::err(platform::os_error_text(errno));
    }
    return {};
}

support::Status launch_detached(const std::filesystem::path& program) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_init(&actions);
    // The installer must not hold our listening socket, log file or display connection.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    // The installer gets the descriptor limit this program started with. posix_spawn runs no
    // code in the child, so the limit is lowered here for that moment; this process ends once
    // the installer runs.
    restore_started_descriptor_limit();
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        raise_descriptor_limit();
        return support::err("could not start the installer: " + platform::os_error_text(rc));
    }
    return {};
}

}  // namespace platform
