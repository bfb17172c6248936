#pragma once
// The connection's own reads and writes. The kernel offers to leave the
// set-user-ID and set-group-ID bits of a write, a truncation and a change
// of owner to the mount, which spares it a read of the attributes before
// each change of owner (one request for every file an archive unpacks as
// its owner). This libfuse neither reports the offer nor passes it on, so
// the answer to the kernel's first request is given it here, when the
// kernel offered it; the callbacks drop the bits themselves either way
// (fs_set_id.hpp). Only the FUSE build compiles it.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <cstdint>

namespace velkarond::fs::fuse::wire {

struct Wire {
    // The kernel's first request, until it is answered; 0 when there is
    // nothing to change.
    std::atomic<std::uint64_t> init{0};
    // Whether a loop thread is looking for the next request without
    // sleeping (at most one does).
    std::atomic<bool> looking{false};
};

// Reads and writes of the session's own descriptor that take the offer,
// for fuse_session_custom_io; the session's user data is a View.
const fuse_custom_io& io();

}  // namespace velkarond::fs::fuse::wire
