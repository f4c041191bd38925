/*
 * Restarts the program by running its own executable over the current process, so the process id
 * stays the same and there is no earlier copy to wait for.
 */
#include "shell/restart.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/descriptor_limit.h"
#include "platform/fs.h"
#include "support/app_log.h"

extern char** environ;

namespace shell {

void restart_process() {
    auto cmdline = platform::read_file("/proc/self/cmdline");
    std::vector<std::string> args;
    if (cmdline) {
        std::string cur;
        for (char c : *cmdline) {
            if (c == '\0') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
    }
    if (args.empty()) {
        args.push_back("qwisp");
    }
    // These pointers lead into the strings of args, so args must not change before execve.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // A successful execve discards unwritten stdio buffers, so they go out first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Only marks descriptors from 3 up; they stay open if execve fails.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The new program starts from the limit this one started with, not the raised one.
    platform::restore_started_descriptor_limit();
    execve("/proc/self/exe", argv.data(), environ);
    platform::raise_descriptor_limit();
    support::log_error("app_lib::shell", "restart failed: " + platform::os_error_text(errno));
}

void await_previous_instance() {}

}  // namespace shell
