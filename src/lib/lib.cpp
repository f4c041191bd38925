#include "lib/lib.h"

#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "app_config/app_config.h"
#include "commands/commands.h"
#include "event_log/event_log.h"
#include "game_ready/game_ready.h"
#include "log_upload/log_upload.h"
#include "loopback/loopback.h"
#include "mod_deploy/mod_deploy.h"
#include "platform/file_io.h"
#include "platform/heap.h"
#include "prompt_queue/prompt_queue.h"
#include "settings/settings.h"
#include "shell/guard.h"
#include "shell/restart.h"
#include "shell/startup_failure.h"
#include "support/app_log.h"
#include "support/text.h"
#include "support/thread.h"
#include "support/utf16.h"
#include "voice/voice.h"

namespace lib {
namespace {

constexpr const char* kTarget = "app_lib";
constexpr size_t kContextStack = 8 * 1024 * 1024;

std::string display(const std::filesystem::path& p) {
    return support::utf8_lossy(support::path_to_utf8(p));
}

const char* flag(bool b) {
    return b ? "true" : "false";
}

[[noreturn]] void fail_startup(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    shell::tell_startup_failure(message);
    // Background threads may still run; nothing must wait for them.
    _exit(101);
}

}  // namespace

platform::LogFileTarget log_file_target() {
    return {settings::app_data_dir() / "logs", "dravex-qwisp"};
}

SetupServices real_setup_services() {
    SetupServices s;
    s.start_loopback_server = [](shell::AppHandle& app) {
        return loopback::start_loopback_server(voice::ptt::make_voice_control(app));
    };
    s.start_uploader = log_upload::start_uploader;
    s.find_mod_archive = mod_deploy::find_mod_archive;
    s.sync_mod_archive = mod_deploy::sync_mod_archive;
    s.record_setup_outcome = mod_deploy::record_setup_outcome;
    s.register_hotkey = voice::ptt::register_hotkey;
    return s;
}

namespace {

// Exit waits for a mod sync still under way, so that closing the window never cuts a rewrite of
// the game's files short; but not for ever, as a sync held up by a stuck file system would keep
// the program from ending at all.
struct SyncInFlight {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
};

SyncInFlight& sync_in_flight() {
    static SyncInFlight s;
    return s;
}

// Kept in the application's state; an application that goes away waits for its sync first.
class SyncThread {
  public:
    explicit SyncThread(support::Thread t) : thread_(std::move(t)) {}

  private:
    support::Thread thread_;  // joined when it goes
};

// archive_found and the result of the mod sync, logged as the setup step logs them.
std::pair<bool, support::Result<mod_deploy::ModSyncReport>> sync_bundled_mod(
    shell::AppHandle& handle, const SetupServices& services) {
    auto resource_dir = handle.resource_dir();
    if (!resource_dir) {
        support::log_warn(kTarget,
                          "Bundled mod sync skipped: no resource dir: " + resource_dir.error());
        return {false, support::err("no resource dir: " + resource_dir.error())};
    }
    auto archive = services.find_mod_archive(*resource_dir);
    if (!archive) {
        support::log_warn(kTarget, "Bundled mod zip not found under " + display(*resource_dir) +
                                       " (looked for resources/sceneWright.zip); the game keeps "
                                       "its current mod");
        return {false, mod_deploy::ModSyncReport{}};
    }
    auto result = services.sync_mod_archive(*archive);
    // A large mod list parsed from db.json would otherwise stay in the program's memory for good.
    platform::release_free_heap();
    if (result) {
        support::log_info(
            kTarget, "Bundled mod sync from " + display(*archive) + ": zip_copied=" +
                         flag(result->zip_copied) + " db_activated=" + flag(result->db_activated) +
                         " deferred_for_running_game=" + flag(result->deferred_for_running_game));
    } else {
        support::log_warn(kTarget, "Bundled mod sync skipped: " + result.error());
    }
    return {true, std::move(result)};
}

}  // namespace

support::Status setup_app_with(shell::App& app, const SetupServices& services) {
    shell::AppHandle& handle = app.handle();
    // Held, never used: dropping it would shut the loopback server down.
    app.manage(services.start_loopback_server(handle));
    services.start_uploader();

    // The steps keep their order, but the sync, which rewrites a db.json of any size, runs on a
    // thread of its own: the main thread goes back to its loop and maps the window and serves the
    // page meanwhile. The outcome's recording and the hot key follow on the main thread.
    {
        const std::lock_guard<std::mutex> lock(sync_in_flight().m);
        ++sync_in_flight().running;
    }
    auto sync = [&handle, services] {
        std::optional<std::pair<bool, support::Result<mod_deploy::ModSyncReport>>> outcome;
        if (auto error = shell::guarded("the mod sync",
                                        [&] { outcome = sync_bundled_mod(handle, services); })) {
            outcome.emplace(true, support::err(*error));
        }
        auto shared = std::make_shared<decltype(outcome)::value_type>(std::move(*outcome));
        handle.run_on_main_thread([&handle, services, shared] {
            services.record_setup_outcome(shared->first, std::move(shared->second));
            platform::release_free_heap();  // its look at db.json ran on this thread's heap
            if (auto st = services.register_hotkey(handle); !st.ok()) {
                support::log_warn(kTarget, "Voice hotkey not registered: " + st.error());
            }
        });
        {
            const std::lock_guard<std::mutex> lock(sync_in_flight().m);
            --sync_in_flight().running;
        }
        sync_in_flight().cv.notify_all();
    };
    auto started = services.start_thread ? services.start_thread(sync)
                                         : support::start_thread("mod-sync", sync);
    if (started.ok()) {
        app.manage(SyncThread(std::move(started).value()));
    } else {
        sync();  // no thread to be had: the sync holds the main thread, as it always could
    }
    return {};
}

support::Status setup_app(shell::App& app) {
    return setup_app_with(app, real_setup_services());
}

void on_exit_with(const ExitServices& services) {
    SyncInFlight& sync = sync_in_flight();
    const auto limit_text = std::to_string(services.sync_limit.count()) + " ms";
    std::unique_lock<std::mutex> lock(sync.m);
    if (sync.running > 0) {
        lock.unlock();  // the log's sink is no place to hold this lock
        support::log_info(kTarget,
                          "exit waits up to " + limit_text + " for the mod sync under way");
        lock.lock();
        if (!sync.cv.wait_for(lock, services.sync_limit, [&] { return sync.running == 0; })) {
            // Every file the sync writes is replaced whole by a rename: the game's files hold
            // either their old content or the new.
            support::log_warn(kTarget,
                              "exit abandoned the mod sync still under way after " + limit_text);
        }
    }
    lock.unlock();
    services.flush_log_upload();
}

ExitServices exit_services() {
    return {kExitSyncLimit, log_upload::flush_log_upload_on_exit};
}

void on_run_event(shell::AppHandle&, shell::RunEvent event) {
    if (event == shell::RunEvent::Exit) {
        on_exit_with(exit_services());
    }
}

support::Result<shell::AppContext> create_context_on_thread(
    const std::function<support::Result<shell::AppContext>()>& make) {
    std::optional<support::Result<shell::AppContext>> result;
    {
        // Joined before this function returns, so the thread may hold references to its locals.
        auto thread = support::start_thread(
            "create-context",
            [&] {
                if (auto error = shell::guarded("creating the application context",
                                                [&] { result = make(); })) {
                    result = support::err(*error);
                }
                if (!result->ok()) {
                    std::fprintf(stderr, "creating the application context failed: %s\n",
                                 result->error().c_str());
                }
            },
            kContextStack);
        if (!thread) {
            return support::err(std::string("unable to create thread with 8MiB stack: ") +
                                thread.error());
        }
    }
    if (!result || !result->ok()) {
        return support::err("the generated application context failed during its creation");
    }
    return std::move(*result);
}

void wire_modules() {
    event_log::set_outcome_hook(log_upload::request_upload_soon);
    settings::set_uploader_wake(log_upload::reset_backoff_and_wake);
    game_ready::set_instance_hooks(
        [] { return prompt_queue::instance().active_prompt_id().has_value(); },
        [] { mod_deploy::restart_notice_due(); });
}

Program product() {
    return {&shell::embedded_page(), dispatch_command};
}

void run(const Program& program) {
    wire_modules();
    // After a restart the old copy may still hold the port and the hot key for a moment.
    shell::await_previous_instance();
    // A window program's standard output may be a closed pipe; its lines are then lost, the
    // program is not.
    platform::ignore_broken_pipe();
    support::hold_records_until_sink();  // the next two run before the log exists
    settings::migrate_legacy_api_key();
    (void)settings::apply_pending_provisioning();

    shell::Builder builder;
    builder.plugin(shell::log_plugin({log_file_target()}))
        .plugin(shell::program_runner_plugin())
        .plugin(shell::opener_plugin())
        .plugin(shell::updater_plugin())
        .plugin(shell::process_plugin())
        .plugin(shell::global_shortcut_plugin());
    builder.setup(setup_app);
    builder.invoke_handler(program.commands);

    const shell::EmbeddedPage& page = *program.page;
    auto context = create_context_on_thread([&page] { return create_context(page); });
    if (!context) {
        fail_startup(context.error());
    }
    context->web_view_data_dir = settings::app_data_dir() / "EBWebView";
    auto app = builder.build(std::move(context).value());
    if (!app) {
        fail_startup("error while building the application: " + app.error());
    }
    const int code = (*app)->run(on_run_event);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void run() {
    run(product());
}

}  // namespace lib
