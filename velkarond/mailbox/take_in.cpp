/*
 * Decides what becomes of one envelope from the own store: it is matched to a space, opened, and
 * its entry ingested or its heads checked, with a pull where something is lacking. The result true
 * means keep it for a later pass; on false, collect removes it from the store. The steps work
 * against Intake, which HubIntake ties to the running daemon.
 */
#include "velkarond/mailbox/take_in.hpp"

#include <variant>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/envelope.hpp"
#include "velkarond/mailbox/log.hpp"
#include "velkarond/mailbox/pull.hpp"
#include "velkarond/net/news.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::mailbox {

namespace take_in_steps {

// The first head the space does not hold, one look at a time.
bool one_missing(Intake& hub, const Id32& space, const std::vector<Id32>& heads) {
    for (const auto& id : heads)
        if (!hub.has(space, id)) return true;
    return false;
}

class HubIntake final : public Intake {
  public:
    explicit HubIntake(daemon::Daemon& hub) : hub_(hub) {}
    std::optional<core::EnvelopeSpace> envelope_space(const Token& token, const EpochId& epoch) override {
        return hub_.core()->envelope_space(token, epoch);
    }
    bool has(const Id32& space, const Id32& id) override { return hub_.core()->has(space, id); }
    bool entry_counts(const Id32& space, std::span<const std::uint8_t> bytes) override {
        return hub_.core()->entry_counts(space, bytes);
    }
    asio::awaitable<std::expected<core::Ingested, Error>> ingest(Id32 space, Bytes entry) override {
        if (!hub_.sessions) co_return std::unexpected(Error("the hub has no sessions"));
        auto sessions = hub_.sessions;
        // The job owns the entry and its own copy of sessions, so it does not depend on this
        // coroutine's locals.
        auto job = [sessions, space, entry = std::move(entry)]() {
            return sessions->ingest(space, std::span(&entry, 1), daemon::Source{});
        };
        auto ran = co_await hub_.runtime.spawn_blocking(std::move(job));
        if (!ran) co_return std::unexpected(Error("the ingest did not run to its end"));
        co_return std::move(*ran);
    }
    void pass_on(const Id32& space, core::Ingested taken) override {
        news::pass_on(hub_, space, taken.taken, std::move(taken.added), hub_.keys->link->public_key().x25519());
    }
    asio::awaitable<bool> pull_for(Id32 space) override { co_return co_await mailbox::pull_for(hub_, space); }

  private:
    daemon::Daemon& hub_;
};

}  // namespace take_in_steps

asio::awaitable<bool> take_in(Intake& hub, Held held) {
    const auto epoch = epoch_of(held.envelope);
    if (!epoch) co_return false;
    auto found = hub.envelope_space(held.token, *epoch);
    // An unknown space may become known later, so the envelope is kept.
    if (!found) co_return true;
    const Id32 space = found->space;
    if (!found->key) {
        (void)co_await hub.pull_for(space);
        // Kept even if the pull brought the key: the next pass looks it up again and opens the
        // envelope.
        co_return true;
    }
    auto opened = open_envelope(held.envelope, found->key->bytes());
    found.reset();  // the key is wiped now
    if (auto* heads = std::get_if<HeadIds>(&opened)) {
        if (take_in_steps::one_missing(hub, space, heads->ids)) (void)co_await hub.pull_for(space);
        // Looked up again after the pull; the envelope is done with once every head is held.
        co_return take_in_steps::one_missing(hub, space, heads->ids);
    }
    auto* entry = std::get_if<EntryBytes>(&opened);
    if (!entry) {
        log().debug("dropping envelope {}: it does not open", held.seq);
        co_return false;
    }
    auto bytes = std::move(entry->bytes);
    // Passes a copy, because entry_counts needs the bytes afterwards.
    auto in = co_await hub.ingest(space, bytes);
    if (!in) {
        log().debug("envelope {}: {}", held.seq, in.error().message());
        co_return true;
    }
    // Read before in is moved from on the next line.
    const bool more = in->more;
    hub.pass_on(space, std::move(*in));
    if (more) (void)co_await hub.pull_for(space);
    // A successful ingest is not enough: the envelope is let go only once its entry counts in the
    // space.
    if (hub.entry_counts(space, bytes)) co_return false;
    (void)co_await hub.pull_for(space);
    co_return true;
}

// intake lives in this coroutine's frame, so the inner call is awaited here; handing back its
// awaitable would leave it a dangling reference.
asio::awaitable<bool> take_in(daemon::Daemon& hub, Held held) {
    take_in_steps::HubIntake intake(hub);
    co_return co_await take_in(intake, std::move(held));
}

}  // namespace velkarond::mailbox
