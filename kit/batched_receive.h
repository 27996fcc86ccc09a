#pragma once
// Receives media without a wake-up per datagram. Received audio is only
// taken out of the jitter buffers when the sound card asks for its next
// block; a datagram that reaches them earlier in the period waits there
// anyway. So once a transport is connected, its socket is left out of the
// worker's poll for most of the period and drained in one pass shortly
// before the sound card's next playout block is due (kPlayoutLeadNs ahead
// of the earliest the block has lately come: some drivers pull a block
// early now and then); from then until that block was pulled the socket is
// watched as before, so that a datagram arriving in those last moments
// still makes the block.
// The worker wakes about three times a period instead of once per datagram.
// What it promises: a datagram that arrives before a block is pulled reaches
// the jitter buffer before that block, as long as the block comes after its
// drain, that is no more than kPlayoutLeadNs earlier than the card's blocks
// have lately come (the memory of an early block fades by half in about two
// seconds). A block that comes earlier still is pulled before its period's
// datagrams were read: they reach the jitter buffer at the drain, just after
// the block, as if they had come late. Such a block widens the lead and
// leaves every socket watched for half a second. So a card that pulls a
// block early only now and then, more rarely than its memory fades (3 ms
// early once in four seconds, say), has each such block miss its period's
// datagrams; a card that is early often keeps a lead that covers it.
// A drain has only the lead before its block, so while a socket is batched
// the worker runs at real-time priority just below the audio threads (when
// the system allows it): a busy machine does not make it late.
//
// The playout clock comes from the sound card's callback (NotePlayoutBlock);
// while there is none (no device running, or periods shorter than
// kMinBatchPeriodNs) every socket is polled as usual.
//
// Threads: NotePlayoutBlock runs on the sound card's callback thread and
// only reads and stores atomics (no lock, allocation or system call). The socket
// calls and the poll function run on the thread that iterates the GLib
// context (the worker): its state is that thread's own.
#include <glib.h>

#include <cstdint>

namespace talk_base {

// How long before the predicted playout block the drain runs.
inline constexpr int64_t kPlayoutLeadNs = 2000000;
// Periods shorter than this leave batching off: the window would never shut.
inline constexpr int64_t kMinBatchPeriodNs = 4000000;

// Sound card's callback thread: one playout block of `frames` frames at
// `rate` Hz is being pulled now.
void NotePlayoutBlock(int frames, int rate);

// The start of the next drain window (the earliest the next playout block
// may come, less the lead) on CLOCK_MONOTONIC in ns, or -1 while no usable
// playout clock runs; that earliest block time to *blockNs when given.
int64_t NextDrainNs(int64_t nowNs, int64_t* blockNs = nullptr);

// Worker thread (the thread iterating `context`): leaves the socket out of
// the poll between drains from now on. Counted: a socket added twice is
// watched again after the second removal. The first socket raises the
// thread's priority; the removal of the last one restores it.
void AddBatchedSocket(GMainContext* context, int fd);
void RemoveBatchedSocket(int fd);

// What the batched polls of this process did; for tests and benchmarks.
struct BatchedPollCounters {
  uint64_t drains = 0;      // sleeps without the sockets that ended at a drain time
  uint64_t watchedPolls = 0;  // polls with the sockets (inside a window, or no clock)
  uint64_t lateDrains = 0;    // drains that woke after the block they were for
};
BatchedPollCounters BatchedPollTotals();

// For tests: forgets the playout clock (as if no device ran).
void ResetPlayoutClockForTesting();

}  // namespace talk_base
