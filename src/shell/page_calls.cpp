#include "shell/page_calls.h"

#include <mutex>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "qwisp_version.h"
#include "shell/acl.h"
#include "shell/guard.h"
#include "shell/opener.h"
#include "shell/updater.h"
#include "support/fs.h"
#include "support/json_reader.h"
#include "support/runtime.h"
#include "support/utf16.h"

namespace shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

bool is_word_byte(unsigned char c) {
    return std::isalnum(c) || c == '_' || c >= 0x80;
}

// The program runner's own default: mailto:, tel:, http:// or https:// then a word character
// and at least one more character.
bool runner_may_open(std::string_view target) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (target.rfind(prefix, 0) == 0) {
            const size_t p = prefix.size();
            return p + 1 < target.size() && is_word_byte(target[p]) && target[p + 1] != '\n';
        }
    }
    return false;
}

std::string quote_path(const fs::path& p) {
    return support::json::quote(support::path_to_utf8(p));
}

void path_call(const std::string& op, const json& args, CommandReply& r) {
    if (op == "join" || op == "resolve") {
        if (!args.contains("paths") || !args["paths"].is_array()) {
            return r.reject("missing paths");
        }
        fs::path out;
        for (const auto& part : args["paths"]) {
            if (!part.is_string()) {
                return r.reject("paths must be strings");
            }
            out /= support::path_from_utf8(part.get<std::string>());
        }
        if (op == "resolve") {
            // The working folder may have been removed under us.
            std::error_code ec;
            out = fs::absolute(out, ec);
            if (ec) {
                return r.reject("cannot resolve the path: " + support::os_error_text(ec));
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
        return r.resolve(support::json::quote(ext.empty() ? ext : ext.substr(1)));
    }
    if (op == "is_absolute")
        return r.resolve(path.is_absolute() ? "true" : "false");
    if (op == "normalize")
        return r.resolve(quote_path(path.lexically_normal()));
    r.reject("plugin:path|" + op + " is not available in this shell");
}

}  // namespace

std::string dump_json(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> text_arg(const json& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) {
        return args[key].get<std::string>();
    }
    return std::nullopt;
}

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
    for (size_t i = 0; i < n; ++i) {
        senders.emplace_back([parts, i](std::string reply) {
            std::string list;
            {
                const std::lock_guard<std::mutex> lock(parts->m);
                parts->replies[i] = std::move(reply);
                if (--parts->remaining != 0) {
                    return;
                }
                list = "[";
                for (size_t k = 0; k < parts->replies.size(); ++k) {
                    list += (k ? "," : "") + parts->replies[k];
                }
                list += "]";
            }
            parts->send(std::move(list));
        });
    }
    return senders;
}

PageReply::PageReply(json id, std::function<void(std::string)> send)
    : id_(std::move(id)), send_(std::move(send)) {}

PageReply::~PageReply() {
    if (!answered_.load()) {
        answer(false, "the command ended without an answer");
    }
}

void PageReply::resolve(std::string result_json) {
    if (result_json.empty()) {
        result_json = "null";
    }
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
    if (answered_.exchange(true)) {
        return;
    }
    send_("{\"id\":" + dump_json(id_) +
          (ok ? ",\"ok\":true,\"value\":" + payload
              : ",\"ok\":false,\"error\":" + support::json::quote(payload)) +
          "}");
}

bool shared_plugin_call(const std::string& cmd, const json& args, const AppContext& ctx,
                        AppHandle& handle, int& next_listener, CommandReply& r) {
    const std::string plugin = plugin_of(cmd);
    const std::string op = cmd.substr(cmd.find('|') + 1);
    auto q = [](std::string_view s) { return support::json::quote(s); };

    if (plugin == "event") {
        if (op == "listen") {
            r.resolve(std::to_string(++next_listener));
        } else if (op == "emit" || op == "emit_to") {
            if (auto ev = text_arg(args, "event")) {
                handle.emit(*ev, args.contains("payload") ? dump_json(args["payload"]) : "null");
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
                return r->resolve(*res ? Updater::to_page_json(**res) : "null");
            }
            if (auto st = updater->download_and_install(); !st.ok()) {
                return r->reject(st.error());
            }
            // The installer runs; this process ends without the exit hook.
            post([] {
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(0);
            });
        });
        if (error) {
            r->reject(*error);
        }
    });
    return true;
}

}  // namespace shell
