#pragma once
// The process's file descriptors: how many are left below its limit, and the
// limit raised as far as the system allows. GLib ends the process when it
// cannot get a descriptor for a new main context's wake-up (every kit thread
// has one), so whatever the page can make many of (a file input's reader, an
// ICE agent, a transfer job) is refused while too few are left. Any thread.
namespace quvo::platform {

// Left free by a new file input's reader (with its file) and by a new ICE
// agent: the program's own sockets, files and transfers draw on them.
inline constexpr long kSpareDescriptors = 64;
// Left free by a new transfer job or another helper thread: its thread's
// wake-up, a connection or two and a file, and a margin. They draw on the
// reserve above, which is kept for them.
inline constexpr long kHelperDescriptors = 16;

// The descriptors free below the soft limit (the lowest free number is always
// the one handed out); -1 when that cannot be told (no limit).
long FreeDescriptors();

// False when fewer than `wanted` descriptors are free. True when that cannot
// be told.
bool DescriptorsFree(long wanted);

// Raises the soft limit to the hard one, as programs that hold many
// descriptors do (the usual soft limit of 1024 is meant for programs that
// still use select()). A child forked afterwards (a browser the program
// opens) gets the soft limit from before the raise back, before it runs
// another program. Returns the soft limit in force afterwards; -1 when it
// cannot be read.
long RaiseDescriptorLimit();

}  // namespace quvo::platform
