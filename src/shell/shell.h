#pragma once
// Our window shell: a builder with plug-ins, a setup hook and a command handler; an application
// with managed state that runs the event loop and reports run events. The GTK + WebKitGTK back
// end lives in shell/gtk/; nothing outside shell/ sees GTK or WebKit.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/app_log_file.h"
#include "shell/app_handle.h"
#include "shell/context.h"
#include "support/result.h"

namespace shell {

enum class RunEvent { Ready, Exit };

enum class PluginKind { Log, ProgramRunner, Opener, Updater, Process, GlobalShortcut };

struct LogSettings {
    platform::LogFileTarget target;
    uint64_t limit = platform::kLogFileLimit;
    size_t keep = platform::kRotatedLogsKept;
};

struct Plugin {
    PluginKind kind;
    std::optional<LogSettings> log;  // the logging facility's settings
};

inline Plugin log_plugin(LogSettings s) {
    return {PluginKind::Log, std::move(s)};
}
inline Plugin program_runner_plugin() {
    return {PluginKind::ProgramRunner, std::nullopt};
}
inline Plugin opener_plugin() {
    return {PluginKind::Opener, std::nullopt};
}
inline Plugin updater_plugin() {
    return {PluginKind::Updater, std::nullopt};
}
inline Plugin process_plugin() {
    return {PluginKind::Process, std::nullopt};
}
inline Plugin global_shortcut_plugin() {
    return {PluginKind::GlobalShortcut, std::nullopt};
}

class App;
using SetupHook = std::function<support::Status(App&)>;
// Takes one own command from the page on the main thread; false when it does not know the name.
using CommandHandler =
    std::function<bool(AppHandle&, const std::string& name, const std::string& args_json,
                       std::shared_ptr<CommandReply> reply)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent)>;

class App {
  public:
    virtual ~App() = default;
    virtual AppHandle& handle() = 0;

    // Managed state: one value per type, kept for the life of the application.
    template <class T>
    void manage(T value) {
        state_.try_emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
    }
    template <class T>
    T* state() {
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // Opens the window, runs the setup hook, then the event loop until the window closes; sends
    // the exit event and returns the exit code. A requested restart replaces the process instead.
    virtual int run(RunEventHandler on_event) = 0;
    // Closes the window, which ends the event loop (main thread).
    virtual void request_exit() = 0;

  private:
    std::map<std::type_index, std::shared_ptr<void>> state_;
};

class Builder {
  public:
    Builder& plugin(Plugin p) {
        plugins_.push_back(std::move(p));
        return *this;
    }
    Builder& setup(SetupHook hook) {
        setup_ = std::move(hook);
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler) {
        handler_ = std::move(handler);
        return *this;
    }
    // Initialises the plug-ins in their order (the logging facility first) and the display.
    support::Result<std::unique_ptr<App>> build(AppContext context);

  private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
};

}  // namespace shell
