#pragma once
// The program's entry and start-up order, the setup step and the exit hook.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mod_deploy/archive_sync.h"
#include "shell/context.h"
#include "shell/shell.h"
#include "support/app_log_file.h"
#include "support/result.h"

namespace loopback {
class LoopbackShutdownSender;
}

namespace lib {

// Starts the program in its fixed order and runs the window until it closes. Ends the process:
// exit code 0 after the exit hook, 101 when start-up fails.
[[noreturn]] void run();

// The setup hook: starts the loopback server and the uploader, syncs the mod archive and
// registers the push-to-talk key. Every failure is logged; it always succeeds.
support::Status setup_app(shell::App& app);

// The run-event callback: on the exit event, one final log-upload pass.
void on_run_event(shell::AppHandle& app, shell::RunEvent event);

// The application log's folder (the data folder's "logs") and stem "dravex-qwisp".
support::LogFileTarget log_file_target();

// What the setup step calls, so that its order and log lines can be checked with stand-ins.
struct SetupServices {
    std::function<loopback::LoopbackShutdownSender(shell::AppHandle&)> start_loopback_server;
    std::function<void()> start_uploader;
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>
        find_mod_archive;
    std::function<support::Result<mod_deploy::ModSyncReport>(const std::filesystem::path&)>
        sync_mod_archive;
    std::function<void(bool, support::Result<mod_deploy::ModSyncReport>)> record_setup_outcome;
    std::function<support::Status(shell::AppHandle&)> register_hotkey;
};
SetupServices real_setup_services();
support::Status setup_app_with(shell::App& app, const SetupServices& services);

// Runs make on a thread with an 8 MiB stack and waits for it. A failure inside make is reported
// on standard error by that thread; the error returned is the main thread's one-line message.
support::Result<shell::AppContext> create_context_on_thread(
    const std::function<support::Result<shell::AppContext>()>& make);

}  // namespace lib
