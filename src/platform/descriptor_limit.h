#pragma once
// The process's limit on open descriptors (files, sockets). Desktop sessions start programs with
// a soft limit of 1,024, far below the hard one; a server that keeps many connections raises it.
// Programs it starts must not inherit the raised limit: many still use select(), which cannot
// watch a descriptor numbered 1,024 or more.
#include <cstddef>

namespace platform {

// Raises the soft limit to the hard one and returns the soft limit now in force; 0 where the
// system has no such limit. The first call also arranges that every child made by fork() starts
// with the limit this process started with.
size_t raise_descriptor_limit();

// Descriptors open in this process now; 0 where not known.
size_t open_descriptor_count();

// Puts back the soft limit the process started with, before raise_descriptor_limit(). For an
// exec or a posix_spawn, which no fork handler sees; raise_descriptor_limit() undoes it should the
// child not start. Async-signal-safe.
void restore_started_descriptor_limit();

}  // namespace platform
