#pragma once
// The program's entry and start-up order, the setup step and the exit hook.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mod_deploy/mod_deploy.h"
#include "platform/app_log_file.h"
#include "shell/context.h"
#include "shell/shell.h"
#include "support/result.h"
#include "support/thread.h"

namespace loopback {
class LoopbackShutdownSender;
}

namespace lib {

// What a program started by run() brings of its own: the page it shows and the commands that
// page may call. Everything else (the wiring, the plug-ins, the setup and exit steps) is the
// product's, so a test tool started through run() is the product with another page.
struct Program {
    const shell::EmbeddedPage* page = nullptr;  // outlives the run
    shell::CommandHandler commands;
};
// The product's: the embedded page and the command dispatcher.
Program product();

// Starts the program in its fixed order and runs the window until it closes. Ends the process:
// exit code 0 after the exit hook, 101 when start-up fails.
[[noreturn]] void run(const Program& program);
[[noreturn]] void run();  // the product

// Connects the modules that call upwards through hooks (the event log and the secret store wake
// the uploader; readiness asks the queue and checks the restart notice). run() calls it first.
void wire_modules();

// The setup hook: starts the loopback server and the uploader, syncs the mod archive and
// registers the push-to-talk key. Every failure is logged; it always succeeds.
support::Status setup_app(shell::App& app);

// How long exit waits for a mod sync still under way: as long as the exit upload pass may take.
inline constexpr std::chrono::milliseconds kExitSyncLimit{5000};

// The run-event callback: on the exit event, the exit steps (on_exit_with).
void on_run_event(shell::AppHandle& app, shell::RunEvent event);

// The exit steps, so that their order and bound can be checked with stand-ins: waits up to
// sync_limit for a mod sync under way (an abandoned one is logged), then one final log-upload pass.
struct ExitServices {
    std::chrono::milliseconds sync_limit;
    std::function<void()> flush_log_upload;
};
void on_exit_with(const ExitServices& services);
// The program's exit steps: kExitSyncLimit and the log upload's exit pass.
ExitServices exit_services();

// The application log's folder (the data folder's "logs") and stem "dravex-qwisp".
platform::LogFileTarget log_file_target();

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
    // Starts the thread the mod sync runs on; empty: support::start_thread.
    std::function<support::Result<support::Thread>(std::function<void()>)> start_thread;
};
SetupServices real_setup_services();
support::Status setup_app_with(shell::App& app, const SetupServices& services);

// Runs make on a thread with an 8 MiB stack and waits for it. A failure inside make is reported
// on standard error by that thread; the error returned is the main thread's one-line message.
support::Result<shell::AppContext> create_context_on_thread(
    const std::function<support::Result<shell::AppContext>()>& make);

}  // namespace lib
