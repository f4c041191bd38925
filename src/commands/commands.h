#pragma once
// The page's own commands: the dispatcher with its argument reading, and the command bodies that
// combine several operations.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "prompt_progress/prompt_progress.h"
#include "shell/app_handle.h"
#include "support/result.h"

namespace lib {

// Takes one command call on the main thread. For one of the 21 commands it answers through reply
// and returns true; for any other name it drops the call unanswered and returns false.
bool dispatch_command(shell::AppHandle& app, const std::string& name, const std::string& args_json,
                      std::shared_ptr<shell::CommandReply> reply);

}  // namespace lib

namespace prompt_progress {
// The message, with " (step i of n: name)" while running with both step numbers.
std::string display_line(const PromptProgress& progress);
}  // namespace prompt_progress

namespace commands {

inline constexpr const char* kRestartNotice = "Restart Dravex to finish installing";

// Record views in declared member order (JSON text).
std::string progress_view_json(const prompt_progress::PromptProgress& progress);

// Bodies that do more than forward; each answer is JSON text or an error text.
support::Result<std::string> submit_desktop_prompt(const std::string& prompt);
std::string get_game_ready_status();
std::string get_active_prompt_progress();  // a view or "null"
std::string get_mod_restart_notice();      // the notice text as JSON or "null"
support::Status open_log_folder(shell::AppHandle& app);
std::string get_voice_settings();
std::string get_log_upload_status();
support::Status voice_ptt_begin(shell::AppHandle& app);
void voice_ptt_end(shell::AppHandle& app);

}  // namespace commands
