#pragma once
// The Linux probe over a stand-in for /proc, for the tests.
#include <filesystem>
#include <memory>

#include "platform/process_probe.h"

namespace platform {

// A probe like make_system_process_probe's, reading a folder laid out as /proc is instead of /proc.
std::unique_ptr<ProcessProbe> make_process_probe_at(const std::filesystem::path& proc_root);

}  // namespace platform
