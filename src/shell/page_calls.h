#pragma once
// The shell's side of a call from the page that every window back end shares: reading the
// message, the permission check, the routing, the reply's form, the shell operations that need no
// window (event, app, opener, shell, path, resources and the list of web views) and the updater's
// calls. A back end carries the page's messages and their replies, and reads its own window for
// the window and process operations (shell/window_host.h).
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.h"
#include "shell/app_handle.h"
#include "shell/context.h"
#include "shell/shell.h"
#include "shell/window_host.h"
#include "support/json_reader.h"

namespace shell {

class Updater;

// JSON text of a value, invalid UTF-8 replaced.
std::string dump_json(const nlohmann::json& j);
// The text member key of a call's arguments, if it is one.
std::optional<std::string> text_arg(const support::json::View& args, const char* key);

// The reply to one call, sent once as the text {"id":…,"ok":true,"value":…} or
// {"id":…,"ok":false,"error":"…"}; a reply dropped unanswered says so. An answer whose text could
// not be made, or whose sending threw, counts as not given: the next answer may still go.
class PageReply : public CommandReply {
  public:
    // id_json: the call's id as JSON text ("null" for none).
    PageReply(std::string id_json, std::function<void(std::string reply_json)> send);
    ~PageReply() override;
    void resolve(std::string result_json) override;
    void reject(std::string error_text) override;

  private:
    void answer(bool ok, std::string payload);

    std::string id_json_;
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
bool shared_plugin_call(const std::string& cmd, const support::json::View& args,
                        const AppContext& ctx, AppHandle& handle, int& next_listener,
                        CommandReply& r);

// Answers op ("check" or "download_and_install") of the updater plug-in on the pool; false for
// any other op, leaving r unanswered. Once an installer has started, the process ends on the
// main thread (reached through post) without the exit hook.
bool updater_plugin_call(const std::shared_ptr<Updater>& updater, const std::string& cmd,
                         const std::string& op, const std::shared_ptr<CommandReply>& r,
                         const std::function<void(std::function<void()>)>& post);

// The one path of the page's calls for every window back end.
class PageCalls {
  public:
    // ctx, handle and host outlive this object. updater may be null (no updater plug-in); post
    // runs work on the main thread.
    PageCalls(const AppContext& ctx, AppHandle& handle, CommandHandler handler,
              std::shared_ptr<Updater> updater, std::function<void(std::function<void()>)> post,
              WindowHost& host);

    // One message of the page, on the main thread: a call {"id":…,"cmd":"…","args":{…}}, or a
    // list of up to kMaxCallsPerMessage calls run in their order and answered as one list.
    // Every call is answered through send exactly once (from any thread), whatever fails on the
    // way; nothing is thrown.
    void on_message(std::string_view message, const Caller& caller,
                    std::function<void(std::string reply_json)> send) noexcept;

  private:
    // call: the call's value in the validated message, none when the message is no JSON.
    void run_call(const support::json::View* call, const Caller& caller,
                  std::function<void(std::string)> send) noexcept;
    void route(const support::json::View* call, const Caller& caller,
               const std::shared_ptr<PageReply>& r, std::string& operation);
    void plugin_call(const std::string& cmd, const std::string& args_json,
                     const std::shared_ptr<PageReply>& r);

    const AppContext& ctx_;
    AppHandle& handle_;
    CommandHandler handler_;
    std::shared_ptr<Updater> updater_;
    std::function<void(std::function<void()>)> post_;
    WindowHost& host_;
    int next_listener_ = 0;
};

}  // namespace shell
