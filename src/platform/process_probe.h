#pragma once
// The two questions about the game's process that the platform answers: which processes run and
// when the game's process started. Each answer is the raw text the caller interprets; none means
// the query could not be run (or ran past its time limit).
#include <memory>
#include <optional>
#include <string>

namespace platform {

// A process that takes the game's name (when it starts, by exec, or by renaming its main thread
// while its first argument names the game) is in the answer of one of the first this many calls of
// process_list that begin after it did. The Windows list is whole at every call.
inline constexpr int kGameSeenWithinScans = 5;

class ProcessProbe {
  public:
    virtual ~ProcessProbe() = default;
    // One line per running process that names its executable, at least for every process whose
    // name holds the game's (Windows: the process list's output; Linux: only those processes).
    virtual std::optional<std::string> process_list() = 0;
    // The game's start time in milliseconds since 1970 UTC as decimal text, or empty text when no
    // game process was found.
    virtual std::optional<std::string> game_start_time() = 0;
};

ProcessProbe& system_process_probe();
// A probe of the same kind with a state of its own.
std::unique_ptr<ProcessProbe> make_system_process_probe();

}  // namespace platform
