#pragma once
// The host side of the mailbox protocol: one reply record per request,
// against the own store and the stores of the people this device hosts.

#include <cstddef>
#include <cstdint>

#include "encoding/value.hpp"
#include "velkarond/mailbox/admission.hpp"
#include "velkarond/net/requests_handlers.hpp"
#include "velkarond/peers/kind.hpp"

namespace velkarond::mailbox {

using velkaron_encoding::value::Record;

// The most the asking side reads of a reply.
inline constexpr std::size_t reply_most = 65'536;

namespace code {
inline constexpr std::uint64_t not_allowed = 1;
inline constexpr std::uint64_t full = 2;
inline constexpr std::uint64_t no_such_request = 3;
inline constexpr std::uint64_t malformed = 4;
}  // namespace code

// What answering needs of the hub.
class Host {
  public:
    virtual ~Host() = default;
    // This device serves as a host from outside.
    virtual bool serving() = 0;
    virtual daemon::PeerKind classify(const daemon::PeerSession& session) = 0;
    // Raises the change counter after an accepted deposit.
    virtual void bump() = 0;
    // Starts the task that tells a hosted person's device that an envelope
    // waits; not awaited.
    virtual void tell_waiting(daemon::SessionRef session) = 0;
    // None until hosting joins the hub.
    virtual hosting::Handlers* hosting() = 0;
    virtual Link& link() = 0;
    virtual Mailbox& mailbox() = 0;
};

Record answer(Host& host, const daemon::SessionRef& session, const Record& request);

// A fetch reply of the page's items, cut short (more = 1) where the next
// item would take the reply past what the asking side reads.
Record fetch_reply(const Page& page);

}  // namespace velkarond::mailbox
