// The sessions' questions answered from the hub's core, each under one
// hold of the core lock.

#include "space/account.hpp"
#include "sync/set.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/roster.hpp"

namespace velkarond::daemon {

namespace {

namespace account = velkaron_space::account;

// Lists the devices that can be dialled: a key without link data is skipped, and so is the one to
// leave out.
std::vector<DialDevice> linked(const velkaron_identity::log::IdentityState& state,
                               const std::optional<Key32>& leave_out = std::nullopt) {
    std::vector<DialDevice> out;
    for (const auto& [key, info] : state.keys) {
        if (!info.link || (leave_out && key == *leave_out)) continue;
        out.push_back({key, *info.link});
    }
    return out;
}

// Each method asks core_ for the locked core and holds it until it returns, apart from check(),
// which lets go in between. When core_ gives nothing because the service is stopping, each method
// returns a fallback answer and does not wait.
class CoreRoster final : public Roster {
  public:
    explicit CoreRoster(std::function<std::optional<Locked<core::Core>>()> core) : core_(std::move(core)) {}

    std::optional<Key32> own_device(const Key32& fingerprint) override {
        auto c = core_();
        if (!c) return std::nullopt;
        return (*c)->is_own_device(fingerprint);
    }

    bool contact_device(const Key32& person, const Key32& device, const Key32& fingerprint) override {
        auto c = core_();
        if (!c) return false;
        const auto contacts = (*c)->contacts();
        // Both must hold: the contacts allow connecting to the person, and the device with this
        // fingerprint belongs to that person.
        return account::connects(contacts, person) && (*c)->has_device(person, device, fingerprint);
    }

    bool contact_device_at(const Key32& person, const Key32& device, const Key32& peer_key) override {
        auto c = core_();
        if (!c) return false;
        const auto contacts = (*c)->contacts();
        return account::connects(contacts, person) && (*c)->has_device_at(person, device, peer_key);
    }

    bool self_or_refused(const Key32& person) override {
        auto c = core_();
        // Without a core the answer is yes, unlike the other yes-or-no questions here, so a person
        // who cannot be looked up counts as refused.
        if (!c) return true;
        if ((*c)->identity && (*c)->identity->log.id() == person) return true;
        const auto contacts = (*c)->contacts();
        return account::refused(contacts, person);
    }

    States states() override {
        auto c = core_();
        if (!c) return {};
        auto& core = **c;
        States s;
        if (core.identity) s.own = core.identity->log.state();
        s.connectable = core.connectable_states();
        return s;
    }

    DialView dial_view() override {
        auto c = core_();
        if (!c) return {};
        return view_of(**c);
    }

    // Built again only when a space or an identity state it reads changed:
    // the contacts are a walk of the account space, and a dial pass asks
    // every 2 s.
    std::shared_ptr<const DialView> shared_dial_view() override {
        auto c = core_();
        // An empty view, not a null pointer, so callers can read the result without a test.
        if (!c) return std::make_shared<const DialView>();
        auto& core = **c;
        // The first call has no view yet and always builds one. A rebuild puts a new object in
        // place of the old one, so a caller still holding the earlier view keeps it unchanged.
        if (!view_ || !stamp_.same(core)) {
            stamp_ = Stamp::of(core);
            view_ = std::make_shared<const DialView>(view_of(core));
        }
        return view_;
    }

    bool is_own(const Key32& device) override {
        auto c = core_();
        if (!c) return false;
        auto& core = **c;
        return core.identity && core.identity->log.state()->keys.contains(device);
    }

    std::vector<SocketAddr> host_addresses(const Key32& device) override {
        auto c = core_();
        if (!c) return {};
        auto own = (*c)->host_addresses(device);
        const auto contacts = (*c)->contact_host_addresses(device);
        own.insert(own.end(), contacts.begin(), contacts.end());
        std::vector<SocketAddr> out;
        out.reserve(own.size());
        for (const auto& addr : own) out.push_back(socket_addr_of(addr));
        return out;
    }

    std::vector<Key32> devices_of(std::span<const Key32> people) override {
        auto c = core_();
        if (!c) return {};
        auto& core = **c;
        std::vector<Key32> out;
        for (const auto& person : people) {
            auto it = core.others.find(person);
            // People whose log is not held are passed over. The result is one flat list that does
            // not tell whose device each key is.
            if (it == core.others.end()) continue;
            for (const auto& [key, info] : it->second.log.state()->keys) out.push_back(key);
        }
        return out;
    }

    bool shares(const Key32& person, const Key32& label) override {
        auto c = core_();
        return c && (*c)->shares(person, label);
    }

    bool held_given(const Key32& person, const Key32& label) override {
        auto c = core_();
        if (!c) return false;
        const auto given = (*c)->held_given(person);
        return std::ranges::find(given, label) != given.end();
    }

    // Does the checking of a space's objects ahead of take_in(), so that it need not happen under
    // the core lock. The first hold picks out the keys, the next ones grow the tables, and the
    // check itself runs with no lock. An empty result means nothing was checked beforehand.
    core::Checked check(const Key32& label, std::span<const Bytes> objects, const Source& source) override {
        std::optional<core::SpaceKeys> keys;
        {
            auto c = core_();
            if (!c) return {};
            auto& core = **c;
            // Only what take_in hands to a space.
            if (source.kind != Source::Kind::Plain || core.identity_label() == label ||
                core.other_of_label(label)) {
                return {};
            }
            keys = core.space_keys(label);
        }
        if (!keys) return {};
        // The space's tables are grown for the part before the hold that
        // takes it in, each growth in a hold of its own (a table grown has
        // room after: the rounds end long before the bound).
        for (int round = 0; round < 64; ++round) {
            // Declared inside the loop, so the lock is released at the end of each round and other
            // users of the core get a turn between growths.
            auto c = core_();
            if (!c || !(*c)->grow_for(label, objects.size())) break;
        }
        // Works only on the label, the objects and the copied keys, which is why no hold is
        // needed.
        return core::Holder::check(label, objects, &keys->ring, keys->pairs);
    }

    // Picks the destination in a fixed order, with the first match winning: another person's log,
    // the own identity log, a join, then a space. The choice is made afresh under this hold, since
    // the core may have changed after check() released it.
    std::expected<TakenIn, Error> take_in(const Key32& label, std::span<const Bytes> objects, core::Checked checked,
                                          const Source& source) override {
        auto c = core_();
        if (!c) return std::unexpected(Error("this service is stopping"));
        auto& core = **c;
        TakenIn out;
        std::optional<Key32> other;
        if (source.kind == Source::Kind::OtherPerson) {
            other = source.id;
        } else {
            // The source does not name a person here, so the label of each known person's identity
            // log is worked out and compared.
            for (const auto& [person, log] : core.others) {
                if (velkaron_sync::identity_log_label(person) == label) {
                    other = person;
                    break;
                }
            }
        }
        // The logs report only whether something changed, so the whole batch is counted. Five
        // objects that bring a change give five added, with decoded and taken at 5; without a
        // change the counts stay as they were.
        const auto fill = [&](bool changed) {
            out.changed = changed;
            if (!changed) return;
            out.ingested.added.assign(objects.begin(), objects.end());
            out.ingested.decoded = out.ingested.taken = objects.size();
        };
        if (other) {
            auto changed = core.ingest_other(*other, objects);
            if (!changed) return std::unexpected(changed.error());
            out.log = TakenIn::Log::Other;
            out.person = *other;
            fill(*changed);
            // A log still waits while its entries are stashed before its start.
            out.ingested.more = core.stashed.contains(*other);
            // Read in the same hold as the ingest, so the states handed back already include what
            // was just taken in.
            if (core.identity) out.states.own = core.identity->log.state();
            out.states.connectable = core.connectable_states();
            return out;
        }
        // Comes before the joining case, so a batch for the identity already held goes into that
        // log whatever kind of source sent it.
        if (core.identity && core.identity_label() == label) {
            auto took = core.ingest_identity(objects);
            if (!took) return std::unexpected(took.error());
            out.log = TakenIn::Log::Own;
            fill(took->changed);
            return out;
        }
        if (source.kind == Source::Kind::Joining) {
            // Passing the source's id sets this apart from the call above. The outcome is reported
            // through installed, while changed is left alone.
            auto took = core.ingest_identity(objects, source.id);
            if (!took) return std::unexpected(took.error());
            out.log = TakenIn::Log::Joining;
            out.installed = took->installed;
            return out;
        }
        // Without an identity nothing is taken into a space. The caller gets an untouched result,
        // not an error.
        if (!core.identity) return out;
        out.log = TakenIn::Log::Space;
        out.account = core.account_id() == label;
        // The only branch that uses the result of check(); it is moved in, so it cannot be read
        // afterwards.
        auto took = core.ingest_space(label, objects, std::move(checked));
        if (!took) return std::unexpected(took.error());
        out.ingested = std::move(*took);
        return out;
    }

  private:
    // What a dial view is read from. The states are held, so a new one can
    // never sit where an old one was.
    struct Stamp {
        std::uint64_t spaces = 0;
        IdentityRef own;
        std::vector<std::pair<Key32, IdentityRef>> others;

        static Stamp of(const core::Core& core) {
            Stamp s;
            s.spaces = core.state_version();
            if (core.identity) s.own = core.identity->log.state();
            for (const auto& [person, other] : core.others) s.others.emplace_back(person, other.log.state());
            return s;
        }
        // Compares the version number and which state objects are held, without looking into their
        // contents, so it costs far less than building a view.
        bool same(const core::Core& core) const {
            if (spaces != core.state_version()) return false;
            if (own != (core.identity ? core.identity->log.state() : nullptr)) return false;
            // Has to come before the loop: with equal sizes, the iterator cannot run past the end
            // of the stored list. A person exchanged for another leaves the size equal and is
            // caught by the key comparison.
            if (others.size() != core.others.size()) return false;
            auto it = others.begin();
            for (const auto& [person, other] : core.others) {
                if (it->first != person || it->second != other.log.state()) return false;
                ++it;
            }
            return true;
        }
    };

    static DialView view_of(const core::Core& core) {
        DialView view;
        if (!core.identity) return view;
        view.identity = true;
        // The own signing key is left out, so the device does not find itself among those to dial.
        view.own = linked(*core.identity->log.state(), core.keys->device.signing.public_key());
        for (const auto& contact : core.contacts()) {
            // Devices stay unset when no log of the contact is held. An empty list means something
            // else: the log is held, but none of its devices has link data.
            DialContact entry{contact.identity, contact.trusted, contact.refused, std::nullopt};
            if (auto it = core.others.find(contact.identity); it != core.others.end()) {
                entry.devices = linked(*it->second.log.state());
            }
            view.contacts.push_back(std::move(entry));
        }
        return view;
    }

    std::function<std::optional<Locked<core::Core>>()> core_;
    // The last view shared and what it was read from; touched only under
    // the core lock.
    Stamp stamp_;
    std::shared_ptr<const DialView> view_;
};

}  // namespace

std::shared_ptr<Roster> core_roster(std::function<std::optional<Locked<core::Core>>()> core) {
    return std::make_shared<CoreRoster>(std::move(core));
}

}  // namespace velkarond::daemon
