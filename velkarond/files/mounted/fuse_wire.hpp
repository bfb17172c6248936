#pragma once
// The connection's own reads and writes. The kernel offers to leave the
// set-user-ID and set-group-ID bits of a write, a truncation and a change
// of owner to the mount, which spares it a read of the attributes before
// each change of owner (one request for every file an archive unpacks as
// its owner). This libfuse neither reports the offer nor passes it on, so
// the answer to the kernel's first request is given it here, when the
// kernel offered it; the callbacks drop the bits themselves either way
// (set_id.hpp).
// One loop thread at a time reads the kernel's requests, and keeps that
// turn from one request to the next while its answers come quickly; the
// others wait here rather than in the kernel, which would wake one of them
// for every request only for it to find the request taken. A callback that
// may wait long lets the turn go first (`let_go`). Only the FUSE build
// compiles it.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace velkarond::fs::fuse::wire {

struct Wire {
    // The kernel's first request, until it is answered; 0 when there is
    // nothing to change.
    std::atomic<std::uint64_t> init{0};
    // Whether a loop thread has the turn to read; pthread's own waits,
    // since the loop ends by cancelling the threads that wait.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t turn_free = PTHREAD_COND_INITIALIZER;
    bool taken = false;
};

// Called by a callback before it waits for the disk, another device or
// decoding: another loop thread reads the next requests meanwhile. Nothing
// when this thread has no turn.
void let_go(Wire& w);

// Reads and writes of the session's own descriptor that take the offer,
// for fuse_session_custom_io; the session's user data is a View.
const fuse_custom_io& io();

}  // namespace velkarond::fs::fuse::wire
