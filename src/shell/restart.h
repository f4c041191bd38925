#pragma once
// Starting this program anew after the exit hook.

namespace shell {
// Replaces the process image with a fresh start of the same executable, same arguments and
// environment. Every descriptor is closed on the way, so the new instance can take the loopback
// port and the hot-key grab at once. Returns only when that fails (the failure is logged).
void restart_process();

// The very first step of start-up. A copy started by a restart waits here until the copy that
// started it has ended, so that the loopback port and the hot key are free when it takes them.
// Does nothing otherwise (and on Linux, where the restart keeps the process itself).
void await_previous_instance();
}  // namespace shell
