#pragma once
// Routes the messages of GLib, GTK and WebKit into the application log.
namespace shell {
// Installs the structured-log writer once per process; later calls do nothing.
void route_glib_log();
}  // namespace shell
