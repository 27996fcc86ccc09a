#pragma once

#include <vector>

namespace quvo::platform {

// The quit signals: SIGTERM, SIGINT and SIGHUP (the terminal the program was
// started from closed), less those the program was started with ignored
// (by nohup, or as a script's job in the background), which stay ignored.
std::vector<int> QuitSignals();

// The quit signals, read from a descriptor on the main loop instead of taken
// by a handler: no code runs at the moment a signal arrives, so none can be
// lost between a handler and the loop. Blocks them in the calling thread,
// and so in every thread it starts afterwards; call it before any thread is
// started. A forked child (a browser the program opens) gets them unblocked
// again. Returns the descriptor, or -1 when none could be made (the signals
// are unblocked again then).
int TakeQuitSignalsAsDescriptor();

// Reads every signal the descriptor holds without waiting; true when at
// least one was read.
bool ReadQuitSignals(int fd);

// Once the main loop has ended, a further SIGTERM or SIGINT ends the process
// at once (the default action), however the close-down is doing, and SIGHUP
// is ignored: closes the descriptor (when not -1), sets the quit signals'
// actions and unblocks them in the calling thread (the kernel delivers a
// signal for the process to a thread that does not block it). A signal the
// program was started with ignored stays ignored.
void ReleaseQuitSignals(int fd);

}  // namespace quvo::platform
