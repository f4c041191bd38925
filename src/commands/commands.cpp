/*
 * Takes the page's command calls by name, checks their arguments, runs the matching operation and
 * answers with JSON text or an error. A call enters at dispatch_command, which finds a handler in
 * a table built on first use and hands it the parsed arguments and a shared reply. Simple setters
 * and getters come from small handler factories, the others are written out in the table. Most
 * handlers answer before they return; secret saving, the key check, the upload status and the
 * upload flush pass the reply into a callback or task, which keeps it alive until the answer is
 * given.
 */
#include "commands/commands.h"

#include <filesystem>
#include <functional>
#include <map>
#include <variant>

#include <nlohmann/json.hpp>

#include "game_ready/game_ready.h"
#include "log_upload/log_upload.h"
#include "mod_deploy/mod_deploy.h"
#include "platform/fs.h"
#include "prompt_queue/prompt_queue.h"
#include "settings/settings.h"
#include "shell/opener.h"
#include "support/barrier.h"
#include "support/json_reader.h"
#include "support/runtime.h"
#include "voice/voice.h"

namespace prompt_progress {

// The step suffix needs a running stage and both step numbers; otherwise the message stands alone.
// With message "Building", index 2, total 5 and name "walls" the result is "Building (step 2 of 5:
// walls)". A missing or empty name is shown as "step". The test is for presence, so an index of 0
// still counts as a number.
std::string display_line(const PromptProgress& p) {
    if (p.stage != ProgressStage::Running || !p.step_index || !p.step_total) {
        return p.message;
    }
    std::string name = p.step_name && !p.step_name->empty() ? *p.step_name : "step";
    return p.message + " (step " + std::to_string(*p.step_index) + " of " +
           std::to_string(*p.step_total) + ": " + name + ")";
}

}  // namespace prompt_progress

namespace commands {

namespace json = support::json;

namespace {

// An absent value becomes the bare JSON word null, while a present one is quoted, so a text that
// happens to read null stays a string for the page.
std::string opt_text(const std::optional<std::string>& v) {
    return v ? json::quote(*v) : "null";
}
std::string opt_u32(const std::optional<uint32_t>& v) {
    return v ? std::to_string(*v) : "null";
}
std::string opt_bool(const std::optional<bool>& v) {
    return v ? (*v ? "true" : "false") : "null";
}
std::string boolean(bool b) {
    return b ? "true" : "false";
}

// A record's members in declared order, as the page reads them.
template <class T>
std::string page_json(const T& record) {
    // An indent of -1 gives compact output on one line. The replace handler swaps invalid UTF-8
    // for the replacement character; with the library's default handler, such bytes in a record
    // would make dump throw.
    return nlohmann::ordered_json(record).dump(-1, ' ', false,
                                               nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// The object is put together by hand, so each text must go through the quoting helper and each
// optional through an opt_ helper to keep the result valid JSON. The display line is computed here
// and sent beside the raw message, which leaves the page free to use either.
std::string progress_view_json(const prompt_progress::PromptProgress& p) {
    return "{\"id\":" + json::quote(p.id) + ",\"prompt\":" + json::quote(p.prompt) +
           ",\"stage\":" + json::quote(std::string(prompt_progress::stage_name(p.stage))) +
           ",\"message\":" + json::quote(p.message) +
           ",\"display_line\":" + json::quote(prompt_progress::display_line(p)) +
           ",\"step_index\":" + opt_u32(p.step_index) + ",\"step_total\":" + opt_u32(p.step_total) +
           ",\"step_name\":" + opt_text(p.step_name) +
           ",\"updated_at\":" + json::quote(p.updated_at) + ",\"success\":" + opt_bool(p.success) +
           "}";
}

// Readiness is evaluated first, so a refused prompt never reaches the queue and the page gets the
// status label as the reason. An error from the queue itself is passed on unchanged; on success
// the queued record is returned as JSON.
support::Result<std::string> submit_desktop_prompt(const std::string& prompt) {
    auto status = game_ready::evaluate_readiness();
    if (!status.prompt_enabled) {
        return support::err("Cannot send prompt: " + status.label);
    }
    QWISP_TRY_ASSIGN(auto queued, prompt_queue::instance().submit_prompt(prompt, "desktop"));
    return page_json(queued);
}

std::string get_game_ready_status() {
    // Called for its effect, since nothing it returns is used; it runs before readiness is
    // evaluated, so the status reflects whatever it changed.
    mod_deploy::restart_notice_due();
    return game_ready::to_json_text(game_ready::evaluate_readiness());
}

std::string get_active_prompt_progress() {
    // The sweep comes before the read, so that any progress it changes already shows in this
    // answer.
    prompt_queue::instance().sweep_now();
    auto latest = prompt_progress::instance().latest_progress();
    return latest ? progress_view_json(*latest) : "null";
}

std::string get_mod_restart_notice() {
    mod_deploy::restart_notice_due();
    // The flag is read after the call above, so a notice raised by that call is reported at once
    // instead of on the next poll.
    return mod_deploy::restart_flag_exists() ? json::quote(kRestartNotice) : "null";
}

support::Status open_log_folder(shell::AppHandle&) {
    auto dir = settings::app_data_dir();
    // The folder may not exist yet, so it is created before it is opened; if that fails, the error
    // is returned and nothing is opened.
    QWISP_TRY(platform::create_dirs(dir));
    return shell::open_path(dir);
}

std::string get_voice_settings() {
    std::string hotkey = settings::load_preferences().voice_hotkey;
    bool auto_send = settings::voice_auto_send();
    std::error_code ec;
    // With the error code overload a failed file query does not throw; it yields false, and the
    // page sees the model as not ready.
    bool model_ready = std::filesystem::is_regular_file(voice::model::model_path(), ec);
    // A saved key waits for the next start; the page tells the parent which key works now.
    auto active = voice::ptt::registered_hotkey();
    return "{\"hotkey\":" + json::quote(hotkey) + ",\"auto_send\":" + boolean(auto_send) +
           ",\"model_ready\":" + boolean(model_ready) + ",\"active_hotkey\":" + opt_text(active) +
           "}";
}

std::string get_log_upload_status() {
    // A getter never fails: a poisoned upload lock shows as an empty status.
    auto snap =
        log_upload::uploader_state().status_snapshot().value_or(log_upload::UploaderSnapshot{});
    // Only whether a token is configured goes into the answer, not its text.
    bool token = settings::device_token_configured();
    bool enabled = settings::upload_enabled();
    auto prefs = settings::load_preferences();
    bool needs_name = !settings::has_device_name();
    return "{\"device_token_configured\":" + boolean(token) +
           ",\"upload_enabled\":" + boolean(enabled) +
           ",\"upload_endpoint\":" + json::quote(prefs.upload_endpoint) +
           ",\"device_id\":" + json::quote(prefs.device_id) +
           ",\"device_name\":" + json::quote(prefs.device_name) +
           ",\"needs_device_name\":" + boolean(needs_name) +
           ",\"state\":" + json::quote(std::string(log_upload::state_name(snap.state))) +
           ",\"last_success_at\":" + opt_text(snap.last_success_at) +
           ",\"last_error\":" + opt_text(snap.last_error) +
           ",\"queued_entries\":" + std::to_string(snap.queued_entries) +
           ",\"uploaded_total\":" + std::to_string(snap.uploaded_total) + "}";
}

// The phase event is sent after capture has started, so a failed start returns its error and the
// page is not told that listening began. The payload is JSON text, which is why the word carries
// its own inner quotes.
support::Status voice_ptt_begin(shell::AppHandle& app) {
    QWISP_TRY(voice::ptt::begin_capture(app));
    app.emit("voice-phase", "\"listening\"");
    return {};
}

void voice_ptt_end(shell::AppHandle& app) {
    // The setting is read when the capture ends, so a change made while the key was held applies
    // to this very recording.
    bool auto_send = settings::voice_auto_send();
    voice::ptt::end_capture(app, auto_send);
}

}  // namespace commands

namespace lib {

namespace {

namespace json = support::json;

// One call's arguments as the page sent them; a bad argument is refused with a text naming the
// key and the command, before the command runs.
class Args {
  public:
    // Empty argument text is read as an empty object. Text that does not parse, or parses to
    // something other than an object, is not reported here: the value keeps its default state.
    // Commands that ask for no argument therefore run whatever was sent.
    Args(std::string command, const std::string& args_json) : command_(std::move(command)) {
        auto parsed = json::parse(args_json.empty() ? "{}" : args_json);
        if (auto* v = std::get_if<json::Value>(&parsed); v && v->kind == json::Kind::Object) {
            value_ = std::move(*v);
        }
    }

    // No conversion is attempted, so the number 5 is refused where a string is expected. An empty
    // string passes, and judging it is left to the operation behind the command.
    support::Result<std::string> text(const std::string& key) const {
        QWISP_TRY_ASSIGN(const json::Value* v, find(key));
        if (v->kind != json::Kind::String) {
            return invalid(
                key, "invalid type: " + json::describe_unexpected(*v) + ", expected a string");
        }
        return v->text;
    }

    // Only a JSON boolean is accepted; the string "true" or the number 1 is refused with a text
    // naming the type found.
    support::Result<bool> flag(const std::string& key) const {
        QWISP_TRY_ASSIGN(const json::Value* v, find(key));
        if (v->kind != json::Kind::Bool) {
            return invalid(
                key, "invalid type: " + json::describe_unexpected(*v) + ", expected a boolean");
        }
        return v->boolean;
    }

  private:
    // The pointer leads into this object's own value, so it must not be kept beyond the life of
    // the Args; text and flag copy what they need out of it.
    support::Result<const json::Value*> find(const std::string& key) const {
        const json::Value* v = value_.find(key);
        if (v == nullptr) {
            return invalid(key, "command " + command_ + " missing required key " + key);
        }
        return v;
    }

    // Wraps the reason with key and command. A save_device_name call without its argument gives:
    // invalid args `name` for command `save_device_name`: command save_device_name missing
    // required key name.
    support::Error invalid(const std::string& key, const std::string& why) const {
        return support::err("invalid args `" + key + "` for command `" + command_ + "`: " + why);
    }

    std::string command_;
    // Stays default constructed unless the page sent an object.
    json::Value value_;
};

using Reply = std::shared_ptr<shell::CommandReply>;
using Handler = std::function<void(shell::AppHandle&, const Args&, const Reply&)>;

// Success carries no value, and since resolve is given JSON text, that is written as the word
// null.
void answer_status(const Reply& reply, const support::Status& st) {
    if (st.ok()) {
        reply->resolve("null");
    } else {
        reply->reject(st.error());
    }
}

// The value is passed on as it is, so it must already be JSON text; a plain string has to be
// quoted before it gets here.
void answer_value(const Reply& reply, const support::Result<std::string>& r) {
    if (r.ok()) {
        reply->resolve(r.value());
    } else {
        reply->reject(r.error());
    }
}

// A command that takes one text argument and answers nothing or an error text.
Handler text_setter(const char* key, support::Status (*op)(const std::string&)) {
    // The key is captured as a bare pointer and the handler lives as long as the table, so callers
    // must pass text of static lifetime, such as the literals used there.
    return [key, op](shell::AppHandle&, const Args& args, const Reply& reply) {
        auto value = args.text(key);
        if (!value.ok()) {
            return reply->reject(value.error());
        }
        answer_status(reply, op(value.value()));
    };
}

// A command that saves a secret: the store may wait on the user (a keyring's dialog), so it is
// reached on the run time's pool and the page's call is answered when it is done.
Handler secret_saver(const char* key,
                     void (settings::SecretStore::*op)(std::string,
                                                       std::function<void(support::Status)>)) {
    // The secret is moved out of the arguments into the store call, and the callback holds its own
    // copy of the shared reply. Both matter because the Args object is gone once the handler has
    // returned, possibly before the store reports back.
    return [key, op](shell::AppHandle&, const Args& args, const Reply& reply) {
        auto value = args.text(key);
        if (!value.ok()) {
            return reply->reject(value.error());
        }
        (settings::secret_store().*op)(
            std::move(value).value(),
            [reply](const support::Status& st) { answer_status(reply, st); });
    };
}

Handler flag_setter(support::Status (*op)(bool)) {
    return [op](shell::AppHandle&, const Args& args, const Reply& reply) {
        // The key name is fixed, so every command built with this factory must be called with its
        // boolean under "enabled".
        auto value = args.flag("enabled");
        if (!value.ok()) {
            return reply->reject(value.error());
        }
        answer_status(reply, op(value.value()));
    };
}

// The operation has no way to report an error and its text is sent unquoted, so it must return
// complete JSON, with null standing for nothing to show.
Handler getter(std::string (*op)()) {
    return [op](shell::AppHandle&, const Args&, const Reply& reply) { reply->resolve(op()); };
}

// The table is built once, on the first call, and the language makes that initialisation safe
// across threads. Handlers are shared by all later calls, so they hold no state of a single call.
const std::map<std::string, Handler>& command_table() {
    static const std::map<std::string, Handler> table = {
        {"save_api_key", secret_saver("key", &settings::SecretStore::save_api_key_async)},
        {"get_api_key_configured",
         [](shell::AppHandle&, const Args&, const Reply& reply) {
             // The callback turns the key into a plain true or false, so the key text itself does
             // not reach the page.
             settings::secret_store().read_api_key([reply](const std::optional<std::string>& key) {
                 reply->resolve(key ? "true" : "false");
             });
         }},
        {"submit_desktop_prompt",
         [](shell::AppHandle&, const Args& args, const Reply& reply) {
             auto prompt = args.text("prompt");
             if (!prompt.ok()) {
                 return reply->reject(prompt.error());
             }
             answer_value(reply, commands::submit_desktop_prompt(prompt.value()));
         }},
        {"peek_pending_prompt",
         [](shell::AppHandle&, const Args&, const Reply& reply) {
             // An empty result is answered as null; otherwise the page gets the same record form
             // that submit_desktop_prompt returns.
             auto front = prompt_queue::instance().pending_prompt();
             reply->resolve(front ? commands::page_json(*front) : "null");
         }},
        {"get_game_ready_status", getter(commands::get_game_ready_status)},
        {"get_active_prompt_progress", getter(commands::get_active_prompt_progress)},
        {"get_mod_restart_notice", getter(commands::get_mod_restart_notice)},
        {"dismiss_mod_restart_notice",
         [](shell::AppHandle&, const Args&, const Reply& reply) {
             answer_status(reply, mod_deploy::clear_restart_flag());
         }},
        {"get_mod_setup_notice",
         [](shell::AppHandle&, const Args&, const Reply& reply) {
             // The notice is plain text, so it is quoted into a JSON string before it is sent.
             auto notice = mod_deploy::setup_notice();
             reply->resolve(notice ? json::quote(*notice) : "null");
         }},
        {"get_log_upload_status",
         [](shell::AppHandle&, const Args&, const Reply& reply) {
             // Counting a long unsent backlog takes a while: on the run time, so that the window
             // goes on answering meanwhile.
             support::spawn([reply] {
                 // Declared outside the guarded call, which fills it by reference; it is read only
                 // if no error came back. An error is turned into a rejection, so the page's call
                 // does not stay open.
                 std::string status;
                 if (auto error = support::guarded("app_lib::commands", "the upload status", [&] {
                         status = commands::get_log_upload_status();
                     })) {
                     return reply->reject(*error);
                 }
                 reply->resolve(std::move(status));
             });
         }},
        {"set_log_upload_enabled", flag_setter(settings::set_upload_enabled)},
        {"save_device_name", text_setter("name", settings::save_device_name)},
        {"save_device_token",
         secret_saver("token", &settings::SecretStore::save_device_token_async)},
        {"set_log_upload_endpoint", text_setter("endpoint", settings::set_upload_endpoint)},
        {"open_log_folder",
         [](shell::AppHandle& app, const Args&, const Reply& reply) {
             answer_status(reply, commands::open_log_folder(app));
         }},
        {"flush_log_upload",
         [](shell::AppHandle&, const Args&, const Reply& reply) {
             // The pass runs on the run time; the page's call stays open until it ends.
             log_upload::flush_log_upload_async(
                 [reply](const support::Status&) { reply->resolve("null"); });
         }},
        {"get_voice_settings", getter(commands::get_voice_settings)},
        {"set_voice_hotkey", text_setter("hotkey", settings::set_voice_hotkey)},
        {"set_voice_auto_send", flag_setter(settings::set_voice_auto_send)},
        {"voice_ptt_begin",
         [](shell::AppHandle& app, const Args&, const Reply& reply) {
             answer_status(reply, commands::voice_ptt_begin(app));
         }},
        {"voice_ptt_end",
         [](shell::AppHandle& app, const Args&, const Reply& reply) {
             // Ending a capture returns no status here, so the page is answered with null once the
             // call is back.
             commands::voice_ptt_end(app);
             reply->resolve("null");
         }},
    };
    return table;
}

}  // namespace

bool dispatch_command(shell::AppHandle& app, const std::string& name, const std::string& args_json,
                      std::shared_ptr<shell::CommandReply> reply) {
    const auto& table = command_table();
    auto it = table.find(name);
    if (it == table.end()) {
        return false;
    }
    // The Args object is a temporary that lives until the handler returns, so a handler that
    // finishes later must copy or move what it needs.
    it->second(app, Args(name, args_json), reply);
    // True means that the name was known, not that the command succeeded: a refused argument is
    // reported through the reply and still ends here.
    return true;
}

}  // namespace lib
