#pragma once
// The shell's side of a call from the page that every window back end shares: the reply's form,
// and the shell operations that need no window (event, app, opener, shell, path, resources and
// the list of web views), and the updater's calls. Window and process operations are each back
// end's own.
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "shell/context.h"

namespace shell {

class Updater;

// JSON text of a value, invalid UTF-8 replaced.
std::string dump_json(const nlohmann::json& j);
// The text member key of a call's arguments, if it is one.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key);

// The reply to one call, sent once as the text {"id":…,"ok":true,"value":…} or
// {"id":…,"ok":false,"error":"…"}; a reply dropped unanswered says so.
class PageReply : public CommandReply {
  public:
    PageReply(nlohmann::json id, std::function<void(std::string reply_json)> send);
    ~PageReply() override;
    void resolve(std::string result_json) override;
    void reject(std::string error_text) override;

  private:
    void answer(bool ok, std::string payload);

    nlohmann::json id_;
    std::function<void(std::string)> send_;
    std::atomic<bool> answered_{false};
};

// The most calls one message of the page may hold; a list of calls spares a round trip per call.
inline constexpr size_t kMaxCallsPerMessage = 16;

// For a message that holds a list of n calls: one sender per call, each used once, from any
// thread; when the last has been used, send gets the list of the replies in the calls' order.
std::vector<std::function<void(std::string reply_json)>> list_reply(
    size_t n, std::function<void(std::string reply_json)> send);

// Answers cmd (a "plugin:<module>|<op>" name) when it is one of the shared operations; false
// when it is not, leaving r unanswered. next_listener numbers the page's event listeners.
bool shared_plugin_call(const std::string& cmd, const nlohmann::json& args, const AppContext& ctx,
                        AppHandle& handle, int& next_listener, CommandReply& r);

// Answers op ("check" or "download_and_install") of the updater plug-in on the pool; false for
// any other op, leaving r unanswered. Once an installer has started, the process ends on the
// main thread (reached through post) without the exit hook.
bool updater_plugin_call(const std::shared_ptr<Updater>& updater, const std::string& cmd,
                         const std::string& op, const std::shared_ptr<CommandReply>& r,
                         const std::function<void(std::function<void()>)>& post);

}  // namespace shell
