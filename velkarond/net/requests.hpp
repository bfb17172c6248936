#pragma once
// Core(4) rendezvous and Core(5) relay requests: one request and at most one
// reply per stream. The hosted-person stage answers for the people this
// device hosts and the holders of their mailbox tokens; the generic stage
// takes every request it leaves.

#include <memory>
#include <optional>
#include <variant>

#include "velkarond/net/serve.hpp"
#include "velkarond/rendezvous/records.hpp"

namespace velkarond::rendezvous {

struct Asker {
    SessionRef session;
    PeerKind kind;
};
// The reply record, or none when the request gets no reply.
using Reply = std::optional<Record>;

// The generic stage; needs the rendezvous handlers.
asio::awaitable<Reply> serve(const net::Services& services, const Asker& asker, bool core4,
                             const Record& request);
// Both stages, the hosted-person stage first.
asio::awaitable<Reply> answer(const net::Services& services, const Asker& asker, bool core4,
                              const Record& request);
// The stream: the request, the asker's class, the reply and the finish.
asio::awaitable<net::Done> serve_stream(std::shared_ptr<const net::Services> services,
                                        SessionRef session, net::Stream stream, bool core4);

}  // namespace velkarond::rendezvous

namespace velkarond::hosting {

using rendezvous::Record;

// The request goes on to the generic stage.
struct PassOn {};
using Stage = std::variant<rendezvous::Reply, PassOn>;

// The hosted-person stage. A hosting counts for Core(4) only when its grant
// allows rendezvous; a relay is refused when the grant gives no relay
// allowance.
asio::awaitable<Stage> serve_rendezvous(const net::Services& services,
                                        const rendezvous::Asker& asker, bool core4,
                                        const Record& request);

}  // namespace velkarond::hosting
