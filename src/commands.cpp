// Placeholder body so that the library links while the module is written.
#include "commands.h"

namespace lib {
bool dispatch_command(shell::AppHandle&, const std::string&, const std::string&,
                      std::shared_ptr<shell::CommandReply>) {
    return false;
}
}  // namespace lib
