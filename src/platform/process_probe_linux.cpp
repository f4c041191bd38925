// Placeholder bodies so that callers link while the module is written.
#include "platform/process_probe.h"

namespace platform {
namespace {
class ProcProbe : public ProcessProbe {
  public:
    std::optional<std::string> process_list() override { return std::nullopt; }
    std::optional<std::string> game_start_time() override { return std::nullopt; }
};
}  // namespace
ProcessProbe& system_process_probe() {
    static ProcProbe p;
    return p;
}
}  // namespace platform
