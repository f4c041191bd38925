#pragma once
// The page's own commands.
#include <memory>
#include <string>

#include "shell/app_handle.h"

namespace lib {

// Takes one command call on the main thread. For one of the 21 commands it answers through reply
// and returns true; for any other name it drops the call unanswered and returns false.
bool dispatch_command(shell::AppHandle& app, const std::string& name, const std::string& args_json,
                      std::shared_ptr<shell::CommandReply> reply);

}  // namespace lib
