#pragma once
// The services that later parts of the daemon give the stream dispatch, one
// interface each. The hub holds none of them until its service joins it; a
// stream of a service that has no handler yet is reset like a stream of an
// unknown service.

#include <cstddef>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "link/session.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::net {

using daemon::Key32;
using daemon::PeerKind;
using daemon::SessionRef;
using daemon::Token16;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_link::session::Stream;

// What a stream's handling ended with.
using Done = std::expected<void, Error>;

// Core(1), sync messages, and the catch-up of a session with its peer.
class SyncService {
  public:
    virtual ~SyncService() = default;
    // The receiving side of a Core(1) stream whose first message is still
    // unread: `limit` is that message's size limit for the peer's class.
    virtual asio::awaitable<Done> serve(SessionRef session, Stream stream, PeerKind kind,
                                        std::size_t limit) = 0;
    // One catch-up run with the session's peer; it never fails.
    virtual asio::awaitable<void> sync_all(SessionRef session) = 0;
};

// Core(8): the inviter's side of the contact exchange; it owns the stream.
class Contacts {
  public:
    virtual ~Contacts() = default;
    virtual asio::awaitable<Done> serve(SessionRef session, Stream stream) = 0;
};

// Core(7) streams that are not clipboard records: a call, from its first
// signal record on; it owns the stream.
class Calls {
  public:
    virtual ~Calls() = default;
    virtual asio::awaitable<Done> serve(SessionRef session, Stream stream, Value first) = 0;
};

// Core(7) clipboard records from the account's own devices.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual bool is_clip(const Value& value) = 0;
    // Checks and keeps the record; nothing is sent back.
    virtual void take(const SessionRef& session, const Value& value) = 0;
};

// Core(3): the host side of the mailbox protocol; one reply per request.
class Mailbox {
  public:
    virtual ~Mailbox() = default;
    virtual asio::awaitable<Record> answer(SessionRef session, Record request) = 0;
};

// Core(6): restore proofs of devices admitted through the restore opening.
class HostProofs {
  public:
    virtual ~HostProofs() = default;
    // Checks the proof record against this session; on success marks the
    // peer proven and gives this identity's id.
    virtual std::optional<Key32> prove(const SessionRef& session, const Record& proof) = 0;
};

// The speed test's serving side in place of the built one: tests script
// the other side of a real session with it. It owns the stream.
class SpeedtestServer {
  public:
    virtual ~SpeedtestServer() = default;
    virtual asio::awaitable<Done> serve(SessionRef session, Stream stream) = 0;
};

}  // namespace velkarond::net
