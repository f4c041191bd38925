/*
 * Answers the JSON messages a page sends, each one a call or an array of calls. on_message splits
 * the message, run_call gives a call its PageReply, and route tests the permissions before the
 * call goes on to the plugin operations or the command handler. The reply object may outlive the
 * call and be answered later from another thread; it lets one answer through, and sends an error
 * itself if dropped without one. For an array, list_reply gathers the answers and sends them
 * together. Exceptions on the way become error replies.
 */
#include "shell/page_calls.h"

#include <mutex>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/fs.h"
#include "qwisp_version.h"
#include "shell/acl.h"
#include "shell/guard.h"
#include "shell/opener.h"
#include "shell/updater.h"
#include "support/json_reader.h"
#include "support/runtime.h"
#include "support/utf16.h"

namespace shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Bytes from 0x80 up belong to UTF-8 characters beyond ASCII and count as word characters. The
// parameter is unsigned because std::isalnum is undefined for negative values.
bool is_word_byte(unsigned char c) {
    return std::isalnum(c) || c == '_' || c >= 0x80;
}

// The program runner's own default: mailto:, tel:, http:// or https:// then a word character
// and at least one more character.
bool runner_may_open(std::string_view target) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (target.rfind(prefix, 0) == 0) {
            const size_t p = prefix.size();
            // For "tel:" p is 4: "tel:1" has size 5 and fails 5 < 5, while "tel:12" passes. The
            // size test comes first because it keeps both indexes in range.
            return p + 1 < target.size() && is_word_byte(target[p]) && target[p + 1] != '\n';
        }
    }
    return false;
}

std::string quote_path(const fs::path& p) {
    return support::json::quote(support::path_to_utf8(p));
}

// Works on the text of the path; only resolve needs the system, for the working folder. Symbolic
// links are not followed, so "a/link/.." normalises to "a/" wherever the link leads.
void path_call(const std::string& op, const support::json::View& args, CommandReply& r) {
    if (op == "join" || op == "resolve") {
        auto paths = args.find("paths");
        if (!paths || paths->kind() != support::json::Kind::Array) {
            return r.reject("missing paths");
        }
        fs::path out;
        bool strings = true;
        paths->for_each_item([&](const support::json::View& part) {
            // Holds the verdict on the part visited last, so the walk has to end at the first part
            // that isn't a string, or a later string would set it back to true.
            strings = part.kind() == support::json::Kind::String;
            if (strings) {
                // An absolute part replaces what was joined before it: "a" and "/b" give "/b".
                out /= support::path_from_utf8(part.string());
            }
            return strings;
        });
        if (!strings) {
            return r.reject("paths must be strings");
        }
        if (op == "resolve") {
            // The working folder may have been removed under us.
            std::error_code ec;
            out = fs::absolute(out, ec);
            if (ec) {
                return r.reject("cannot resolve the path: " + platform::os_error_text(ec));
            }
        }
        return r.resolve(quote_path(out.lexically_normal()));
    }
    auto p = text_arg(args, "path");
    if (!p) {
        return r.reject("missing path");
    }
    const fs::path path = support::path_from_utf8(*p);
    if (op == "basename")
        return r.resolve(quote_path(path.filename()));
    if (op == "dirname")
        return r.resolve(quote_path(path.parent_path()));
    if (op == "extname") {
        const std::string ext = support::path_to_utf8(path.extension());
        // extension() keeps its dot, so ".txt" is cut to "txt". An empty one is passed on as it
        // is, because substr(1) would throw on it.
        return r.resolve(support::json::quote(ext.empty() ? ext : ext.substr(1)));
    }
    if (op == "is_absolute")
        return r.resolve(path.is_absolute() ? "true" : "false");
    if (op == "normalize")
        return r.resolve(quote_path(path.lexically_normal()));
    r.reject("plugin:path|" + op + " is not available in this shell");
}

}  // namespace

// Gives compact text. Invalid UTF-8 in a string becomes the replacement character, where the
// library's default handler would throw.
std::string dump_json(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// None stands alike for arguments that aren't an object, a missing key and a value of another
// type, so callers can give one error for all of them.
std::optional<std::string> text_arg(const support::json::View& args, const char* key) {
    if (args.kind() != support::json::Kind::Object) {
        return std::nullopt;
    }
    auto value = args.find(key);
    if (!value || value->kind() != support::json::Kind::String) {
        return std::nullopt;
    }
    return value->string();
}

// Returns n senders that share one state. Sender i fills slot i, and the one that finds no other
// outstanding joins the slots, so the list keeps the order of the calls whatever order the answers
// arrive in. With n = 0 there would be no sender to send anything; on_message answers an empty
// array before it gets here.
std::vector<std::function<void(std::string)>> list_reply(size_t n,
                                                         std::function<void(std::string)> send) {
    struct Parts {
        std::mutex m;
        std::vector<std::string> replies;
        size_t remaining;
        std::function<void(std::string)> send;
    };
    auto parts = std::make_shared<Parts>();
    parts->replies.resize(n);
    parts->remaining = n;
    parts->send = std::move(send);
    std::vector<std::function<void(std::string)>> senders;
    senders.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        senders.emplace_back([parts, i](std::string reply) {
            std::string list;
            {
                const std::lock_guard<std::mutex> lock(parts->m);
                parts->replies[i] = std::move(reply);
                // Of three senders the first two take remaining from 3 to 1 and leave; the third
                // goes on to build the list. Using one sender twice before then would count for
                // another call; PageReply's answered_ flag prevents that.
                if (parts->remaining > 1) {
                    --parts->remaining;
                    return;
                }
                // Counted as used only once the list exists: a sender that threw may be used again.
                list = "[";
                for (size_t k = 0; k < parts->replies.size(); ++k) {
                    list += (k ? "," : "") + parts->replies[k];
                }
                list += "]";
                // The test above is for more than 1, so the last sender also gets through at 0: if
                // send throws, its next use builds the list again and sends it.
                parts->remaining = 0;
            }
            // Called after the lock is released, so that the carrier's work doesn't run under the
            // mutex.
            parts->send(std::move(list));
        });
    }
    return senders;
}

PageReply::PageReply(std::string id_json, std::function<void(std::string)> send)
    : id_json_(std::move(id_json)), send_(std::move(send)) {}

// Runs when the last owner lets go. An unanswered call would leave the page waiting, and in a list
// it would hold back the answers of the other calls too. guarded is needed because an exception
// leaving a destructor ends the program.
PageReply::~PageReply() {
    if (!answered_.load()) {
        (void)guarded("answering a dropped command",
                      [&] { answer(false, "the command ended without an answer"); });
    }
}

void PageReply::resolve(std::string result_json) {
    if (result_json.empty()) {
        result_json = "null";
    }
    // The result is pasted into the reply as it stands, so one malformed value would spoil the
    // whole text, including the other answers of a list.
    if (!json::accept(result_json)) {
        answer(false, "the command gave an invalid result");
        return;
    }
    answer(true, std::move(result_json));
}

void PageReply::reject(std::string error_text) {
    answer(false, std::move(error_text));
}

void PageReply::answer(bool ok, std::string payload) {
    std::string text = "{\"id\":" + id_json_ +
                       (ok ? ",\"ok\":true,\"value\":" + payload
                           : ",\"ok\":false,\"error\":" + support::json::quote(payload)) +
                       "}";
    // The text is complete before the flag is taken, so running out of memory above leaves the
    // reply open for another answer. The exchange lets the first of several threads win; later
    // answers are dropped silently.
    if (answered_.exchange(true)) {
        return;
    }
    try {
        send_(std::move(text));
    } catch (...) {
        // Opens the reply again, so that a reject in run_call or the destructor can make another
        // attempt.
        answered_.store(false);
        throw;
    }
}

// Returns true once r has been answered, refusals included. False means the operation isn't known
// here and r is untouched, which lets plugin_call offer it to the host.
bool shared_plugin_call(const std::string& cmd, const support::json::View& args,
                        const AppContext& ctx, AppHandle& handle, int& next_listener,
                        CommandReply& r) {
    const std::string plugin = plugin_of(cmd);
    // "plugin:path|join" gives "join". Without a bar, npos + 1 wraps to 0 and op is the whole
    // text.
    const std::string op = cmd.substr(cmd.find('|') + 1);
    auto q = [](std::string_view s) { return support::json::quote(s); };

    if (plugin == "event") {
        if (op == "listen") {
            r.resolve(std::to_string(++next_listener));
        } else if (op == "emit" || op == "emit_to") {
            if (auto ev = text_arg(args, "event")) {
                auto payload = args.find("payload");
                // The payload is passed on as its raw JSON text, and a missing one as null.
                handle.emit(*ev, payload ? std::string(payload->raw()) : "null");
                r.resolve("null");
            } else {
                r.reject("missing event name");
            }
        } else {
            r.resolve("null");  // unlisten: the page keeps its own table
        }
        return true;
    }
    if (plugin == "app") {
        if (op == "name")
            r.resolve(q(ctx.package.name));
        else if (op == "version")
            r.resolve(q(ctx.package.version_text));
        else if (op == "identifier")
            r.resolve(q(ctx.identifier));
        else if (op == "shell_version")
            r.resolve(q(support::kAppVersion));
        else if (op == "supports_multiple_windows")
            r.resolve("false");
        else
            r.resolve("null");  // bundle type, listeners: nothing to report or register
        return true;
    }
    if (plugin == "opener" && op == "open_url") {
        auto url = text_arg(args, "url");
        if (!url) {
            r.reject("missing url");
            return true;
        }
        auto scope = ctx.permissions.plugin_scopes.find("opener");
        // A missing scope entry refuses every URL; it doesn't mean that there is no limit.
        if (scope == ctx.permissions.plugin_scopes.end() || !url_in_scope(scope->second, *url)) {
            r.reject("Not allowed to open url " + *url);
            return true;
        }
        auto st = handle.open_url(*url);
        st.ok() ? r.resolve("null") : r.reject(st.error());
        return true;
    }
    if (plugin == "opener" && op == "reveal_item_in_dir") {
        auto path = text_arg(args, "path");
        if (!path) {
            r.reject("missing path");
            return true;
        }
        // Only the folder is passed on, not the item: for "/a/b.txt" the handle gets "/a".
        auto st = handle.open_path(support::path_from_utf8(*path).parent_path());
        st.ok() ? r.resolve("null") : r.reject(st.error());
        return true;
    }
    if (plugin == "shell" && op == "open") {
        auto target = text_arg(args, "path");
        if (!target || !runner_may_open(*target)) {
            r.reject("Not allowed to open " + target.value_or(""));
            return true;
        }
        auto st = handle.open_url(*target);
        st.ok() ? r.resolve("null") : r.reject(st.error());
        return true;
    }
    if (plugin == "path") {
        path_call(op, args, r);
        return true;
    }
    if (plugin == "resources" && op == "close") {
        r.resolve("null");
        return true;
    }
    if (plugin == "webview" && op == "get_all_webviews") {
        r.resolve("[{\"label\":\"main\",\"windowLabel\":\"main\"}]");
        return true;
    }
    return false;
}

// False means the operation is neither of the two and nothing was started. True means only that a
// task was: its answer comes later, and the copied shared pointers keep the updater and the reply
// alive until then.
bool updater_plugin_call(const std::shared_ptr<Updater>& updater, const std::string& cmd,
                         const std::string& op, const std::shared_ptr<CommandReply>& r,
                         const std::function<void(std::function<void()>)>& post) {
    if (op != "check" && op != "download_and_install") {
        return false;
    }
    // The checks and the download wait on the network: never on the main thread.
    support::spawn([updater, cmd, op, r, post] {
        auto error = guarded("command " + cmd, [&] {
            if (op == "check") {
                auto res = updater->check();
                if (!res) {
                    return r->reject(res.error());
                }
                // A check that succeeds may still find no update; the page then gets null, not an
                // error.
                return r->resolve(*res ? Updater::to_page_json(**res) : "null");
            }
            if (auto st = updater->download_and_install(); !st.ok()) {
                return r->reject(st.error());
            }
            // The installer runs; this process ends without the exit hook.
            post([] {
                // std::_Exit runs no exit handlers or static destructors and need not flush
                // streams, so buffered output has to be written out first.
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(0);
            });
        });
        // If the reply has already gone out, this reject has no effect.
        if (error) {
            r->reject(*error);
        }
    });
    return true;
}

namespace {

using support::json::Kind;
using support::json::View;

// The message is read in place, no tree of values made: what the path holds can be let go
// without allocating, so it answers even when memory runs out.
std::string call_id(const View* call) {
    // call is null when the message was no valid JSON; the id is then null, as it is for a call
    // without one.
    if (call != nullptr && call->kind() == Kind::Object) {
        if (auto id = call->find("id")) {
            // The raw text keeps the id's type: 7 comes back as a number and "7" as a string.
            return std::string(id->raw());
        }
    }
    return "null";
}

// Has the same form as a PageReply error but needs no reply object, for the case where making one
// failed.
std::string error_reply(const View* call, const std::string& error) {
    return "{\"id\":" + call_id(call) + ",\"ok\":false,\"error\":" + support::json::quote(error) +
           "}";
}

// The replies for a message none of whose calls ran: one per call it names.
std::string failed_message_reply(const View* message, const std::string& error) {
    // The answer mirrors the message: one object for a single call or unreadable text, an array
    // for an array. An empty array gets "[]".
    if (message == nullptr || message->kind() != Kind::Array) {
        return error_reply(message, error);
    }
    std::string list = "[";
    message->for_each_item([&](const View& call) {
        list += (list.size() > 1 ? "," : "") + error_reply(&call, error);
        return true;
    });
    return list + "]";
}

}  // namespace

PageCalls::PageCalls(const AppContext& ctx, AppHandle& handle, CommandHandler handler,
                     std::shared_ptr<Updater> updater,
                     std::function<void(std::function<void()>)> post, WindowHost& host)
    : ctx_(ctx),
      handle_(handle),
      handler_(std::move(handler)),
      updater_(std::move(updater)),
      post_(std::move(post)),
      host_(host) {}

void PageCalls::on_message(std::string_view message, const Caller& caller,
                           std::function<void(std::string)> send) noexcept {
    std::optional<View> root;
    bool list = false;
    auto error = guarded("a page message", [&] {
        // root stays empty when validation reports an error, so no view is ever made over
        // malformed text.
        if (!support::json::validate(message)) {
            root = View::root(message);
        }
        if (!root || root->kind() != Kind::Array) {
            return;
        }
        list = true;
        std::vector<View> calls;
        root->for_each_item([&](const View& call) {
            calls.push_back(call);
            // Stops at one call over the limit, which is enough to know that the message is too
            // long. Such a message is refused as a whole and none of its calls runs.
            return calls.size() <= kMaxCallsPerMessage;
        });
        if (calls.empty() || calls.size() > kMaxCallsPerMessage) {
            return send(failed_message_reply(&*root, "invalid call"));
        }
        // A copy of the carrier stays here until every call has its own sender.
        auto senders = list_reply(calls.size(), send);
        // run_call lets no exception out, so a failing call doesn't stop those after it, and an
        // error caught below means that no call has run yet.
        for (size_t i = 0; i < calls.size(); ++i) {
            run_call(&calls[i], caller, std::move(senders[i]));
        }
    });
    if (error) {
        // Nothing was sent: the message is answered as a whole.
        (void)guarded("answering a page message",
                      [&] { send(failed_message_reply(root ? &*root : nullptr, *error)); });
        return;
    }
    // A single call ends up here, and so does text that failed validation: it is passed as null,
    // and route answers "invalid call".
    if (!list) {
        run_call(root ? &*root : nullptr, caller, std::move(send));
    }
}

void PageCalls::run_call(const View* call, const Caller& caller,
                         std::function<void(std::string)> send) noexcept {
    // route replaces this through its reference once it has read the command's name, so the log
    // names the command that failed.
    std::string operation = "a page command";
    std::shared_ptr<PageReply> r;
    try {
        // The carrier is copied, not moved: without a reply object it still answers below.
        r = std::make_shared<PageReply>(call_id(call), send);
        route(call, caller, r, operation);
    } catch (...) {
        const std::string error = note_escaped(operation);
        try {
            if (r) {
                // Has no effect if the command had already answered before it threw.
                r->reject(error);
            } else {
                send(error_reply(call, error));
            }
        } catch (...) {
            // Left to the reply's own end, which answers once more if it can.
            (void)note_escaped("answering " + operation);
        }
    }
}

void PageCalls::route(const View* call, const Caller& caller, const std::shared_ptr<PageReply>& r,
                      std::string& operation) {
    std::optional<View> name =
        call != nullptr && call->kind() == Kind::Object ? call->find("cmd") : std::nullopt;
    if (!name || name->kind() != Kind::String) {
        return r->reject("invalid call");
    }
    const std::string cmd = name->string();
    operation = "command " + cmd;
    // The arguments in the form the commands have always had them: compact, keys sorted.
    std::string args = "{}";
    // Missing arguments, or ones that aren't an object, leave the text at {}, so a handler can
    // count on getting an object.
    if (auto given = call->find("args"); given && given->kind() == Kind::Object) {
        auto compact = support::json::write_compact_sorted(given->raw());
        if (!compact) {
            return r->reject("invalid call");
        }
        args = std::move(*compact);
    }
    // Tested before anything looks the command up, for plugin operations and commands alike; a
    // call handed on above this point would skip the permissions.
    if (!check(ctx_.permissions, cmd, caller).allowed) {
        return r->reject(refusal_text(cmd));
    }
    if (is_plugin_operation(cmd)) {
        return plugin_call(cmd, args, r);
    }
    // Calling an empty std::function would throw, hence the first test. A handler that returns
    // false must leave r unanswered, because the reject below is then the answer.
    if (!handler_ || !handler_(handle_, cmd, args, r)) {
        r->reject("Command " + cmd + " not found");
    }
}

// Offers the operation to the updater, the shared plugins and the host in turn, and the first to
// return true ends the search. One that returns false must not have answered, or the later answer
// would be lost.
void PageCalls::plugin_call(const std::string& cmd, const std::string& args_json,
                            const std::shared_ptr<PageReply>& r) {
    const std::string plugin = plugin_of(cmd);
    const std::string op = cmd.substr(cmd.find('|') + 1);
    if (plugin == "updater" && updater_ && updater_plugin_call(updater_, cmd, op, r, post_)) {
        return;
    }
    // Written by route() from the reader's checked view: compact, each key once.
    const View args = View::root(args_json);
    if (shared_plugin_call(cmd, args, ctx_, handle_, next_listener_, *r)) {
        return;
    }
    if (host_.answer(plugin, op, *r)) {
        return;
    }
    r->reject(cmd + " is not available in this shell");
}

}  // namespace shell
