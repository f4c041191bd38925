#pragma once
// The application configuration: product identity, the window, icons, self-updater settings,
// the embedded page and the page permission list.
#include <string>

#include "shell/context.h"
#include "support/result.h"

namespace lib {

inline constexpr const char* kProductName = "Dravex.qwisp";
inline constexpr const char* kIdentifier = "org.qwisp.dravex-qwisp";
inline constexpr const char* kDevUrl = "http://localhost:5173/";

// Served with the page: its text comes from the mod and the network, so no inline script, objects
// or frames, and no base URL changes.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; object-src 'none'; frame-src 'none'; "
    "child-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The 100 operations granted to the window "main" for the local page, and the launcher's URLs.
shell::PermissionList page_permissions();

// Builds the context around the embedded page; fails only on a malformed version or address.
support::Result<shell::AppContext> create_context(const shell::EmbeddedPage& page);

}  // namespace lib
