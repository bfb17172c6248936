#pragma once
// Taking in one envelope kept for this person: opened under its space's
// mailbox key, its entry handed to the ingest, or, for a heads notice, the
// space pulled while a head is missing. Written against what it needs of
// the hub, so that the same steps run on a hub and on a double.

#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "velkarond/hub/error.hpp"
#include "velkarond/mailbox/envelope.hpp"
#include "velkarond/mailbox/store.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/shared.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

class Intake {
  public:
    virtual ~Intake() = default;
    // Each under the core lock, released before returning.
    virtual std::optional<core::EnvelopeSpace> envelope_space(const Token& token, const EpochId& epoch) = 0;
    virtual bool has(const Id32& space, const Id32& id) = 0;
    virtual bool entry_counts(const Id32& space, std::span<const std::uint8_t> bytes) = 0;
    // The ingest of one entry on the blocking pool; its failure, or the
    // blocking job's.
    virtual asio::awaitable<std::expected<core::Ingested, Error>> ingest(Id32 space, Bytes entry) = 0;
    // What the ingest took in, told on as news from this device.
    virtual void pass_on(const Id32& space, core::Ingested taken) = 0;
    virtual asio::awaitable<bool> pull_for(Id32 space) = 0;
};

// Whether the envelope stays in its store to be offered again: false once
// it is taken in, already known, or never to open.
asio::awaitable<bool> take_in(Intake& hub, Held held);
asio::awaitable<bool> take_in(daemon::Daemon& hub, Held held);

}  // namespace velkarond::mailbox
