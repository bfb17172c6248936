/*
 * Turns an identity into a working data directory and maps the settings to the way a space is
 * kept. A fresh identity is first made in memory by prepare and then passed as log entries through
 * the same loading step that a handed-back one uses. That step yields a core with the identity
 * installed, on which the first spaces are created, taken in and described by two entries in the
 * account space. Recovery first takes in what the guardians returned and creates spaces only if no
 * account space is among them.
 */
#include "velkarond/store/setup.hpp"

#include <chrono>

#include "crypto/random.hpp"
#include "space/account.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/other_log.hpp"

namespace velkarond::setup {

namespace account = velkaron_space::account;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;

namespace {

spdlog::logger& log() { return logger("velkarond::setup"); }

// The space kinds of the account space and of the files space.
constexpr std::uint64_t account_kind = 1;
constexpr std::uint64_t files_kind = 2;

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock before the epoch gives a negative count, which the cast alone would turn into a huge
    // number: -1 would become 18446744073709551615.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The checks and loads every install begins with: the format marker, the
// device keys (created when missing), a core of the data directory and the
// identity installed into it.
struct Loaded {
    std::shared_ptr<const keys::Keys> keys;
    core::Core core;
};

std::expected<Loaded, Error> load_with_identity(const paths::Paths& paths, std::span<const Bytes> entries) {
    // The format is checked before the device keys are loaded or created, so a refused directory
    // gets no new key file from here.
    if (auto checked = format::check(paths.data_dir); !checked) return std::unexpected(checked.error());
    auto made = keys::Keys::load_or_create(paths.device_key());
    if (!made) return std::unexpected(made.error());
    // The core and the returned Loaded share ownership of the keys, so they stay alive as long as
    // either needs them.
    auto shared = std::make_shared<const keys::Keys>(std::move(*made));
    auto loaded = core::Core::load(paths, shared);
    if (!loaded) return std::unexpected(loaded.error());
    if (auto installed = loaded->install_identity(entries); !installed) return std::unexpected(installed.error());
    return Loaded{std::move(shared), std::move(*loaded)};
}

// A new space of the kind with this identity as its only member (role 3),
// its first epoch key wrapped for the identity's encryption key.
std::expected<velkaron_space::space::NewSpace, Error> first_space(const core::Core& core, const keys::Keys& keys,
                                                                  std::uint64_t kind) {
    // Needs an installed identity with at least one key pair, as front() on an empty list is
    // undefined; create_spaces checks both before calling.
    const auto& me = *core.identity;
    std::array recipients{me.key_pairs.front().public_key()};
    auto made = Space::create(NodeKind::uint(kind), me.log, keys.device.signing, recipients, now_ms());
    if (!made) return std::unexpected(Error(made.error().message()));
    return std::move(*made);
}

// Hands the genesis to the core as a list of one encoded entry, by the same ingest call that
// recovery uses for returned spaces.
std::expected<Key32, Error> take_in(core::Core& core, const velkaron_space::space::NewSpace& made) {
    const Key32 id = made.space.id();
    const std::vector<Bytes> genesis{made.genesis.encode()};
    if (auto taken = core.ingest_space(id, genesis); !taken) return std::unexpected(taken.error());
    return id;
}

}  // namespace

Retention retention_of(const config::Config& settings, const Key32& space) {
    // Tested first, so under "on-demand" a keep chosen for a single space has no effect. Otherwise
    // a keep of 30 days gives {3, 30}, and one of 0 days gives {0, none}.
    if (settings.retention == "on-demand") return {1, std::nullopt};
    const cleanup::Keep keep = settings.keep_for(space);
    if (keep.is_forever()) return {2, std::nullopt};
    if (keep.day_count() == 0) return {0, std::nullopt};
    return {3, keep.day_count()};
}

std::uint8_t retention(const config::Config& settings, const Key32& space) {
    return retention_of(settings, space).mode;
}

std::optional<std::uint64_t> history_days(const config::Config& settings, const Key32& space) {
    return retention_of(settings, space).days;
}

velkaron_space::entry::SpaceOp placement_op(const velkaron_space::entry::NodeId& parent, const Key32& space,
                                            const Key32& device, const config::Config& settings) {
    const Retention kept = retention_of(settings, space);
    // Holds the text that the string_view passed below points into, so it has to outlive the call.
    std::optional<std::string> folder;
    if (settings.mount) folder = settings.mount->string();
    return account::create_placement_keeping(parent, device, kept.mode, kept.days,
                                             folder ? std::optional<std::string_view>(*folder) : std::nullopt,
                                             false);
}

std::expected<Prepared, Error> prepare(const paths::Paths& paths) {
    if (auto checked = format::check(paths.data_dir); !checked) return std::unexpected(checked.error());
    // Both refusals come before the directories and the device key are made, which is what lets
    // the message say that nothing was changed.
    if (core::has_identity(paths)) {
        return std::unexpected(Error("this device already belongs to someone (" + paths.data_dir.string() +
                                     "). Nothing was changed."));
    }
    if (const auto ec = paths::make_private_dirs(paths.data_dir)) {
        return std::unexpected(Error::io(paths.data_dir.string(), ec));
    }
    // A second prepare finds the device key the first one left, but makes a new identity log with
    // it. The later install loads the key from the same path.
    auto keys = keys::Keys::load_or_create(paths.device_key());
    if (!keys) return std::unexpected(keys.error());
    auto created = velkaron_identity::log::IdentityLog::create(keys->device);
    if (!created) return std::unexpected(Error(created.error().message()));
    return Prepared{std::move(*created)};
}

std::expected<void, Error> install(const paths::Paths& paths, Prepared prepared, const config::Config& settings,
                                   std::string_view display_name) {
    // Only the log's entries go on from here; the recovery phrase in `prepared` is not passed
    // along and ends with this call's parameter.
    const std::vector<Bytes> entries = core::log_bytes(prepared.created.log);
    return install_entries(paths, entries, settings, display_name);
}

std::expected<void, Error> install_entries(const paths::Paths& paths, std::span<const Bytes> entries,
                                           const config::Config& settings, std::string_view display_name) {
    auto loaded = load_with_identity(paths, entries);
    if (!loaded) return std::unexpected(loaded.error());
    return create_spaces(loaded->core, *loaded->keys, settings, display_name);
}

std::expected<bool, Error> install_recovered(const paths::Paths& paths, std::span<const Bytes> entries,
                                             std::span<const GivenSpace> spaces, std::span<const GivenLog> logs,
                                             const config::Config& settings, std::string_view display_name) {
    auto loaded = load_with_identity(paths, entries);
    if (!loaded) return std::unexpected(loaded.error());
    core::Core& core = loaded->core;
    core.identity_updated();

    std::vector<Key32> given;
    given.reserve(spaces.size());
    for (const auto& [id, sealed] : spaces) {
        // The id is noted before the ingest, so keep_given_back is also told of spaces that could
        // not be taken in. Such a failure is only logged, and the remaining spaces still get their
        // turn.
        given.push_back(id);
        if (auto taken = core.ingest_space(id, sealed); !taken) {
            log().warn("a set a guardian gave back: {}", taken.error().message());
        }
    }
    if (auto kept = core.keep_given_back(given); !kept) {
        log().warn("keeping what the guardians gave back: {}", kept.error().message());
    }

    // Asked only after the returned spaces went in, so that the core answers with them in place. A
    // log whose identity is not among the contacts is skipped without a message.
    const auto contacts = core.contacts();
    bool offered = false;
    for (const auto& [who, log_entries] : logs) {
        const bool contact = std::ranges::any_of(contacts, [&](const auto& c) { return c.identity == who; });
        if (!contact) continue;
        // Set even when the ingest fails, so the second identity_updated follows an attempt, not a
        // success.
        offered = true;
        if (auto taken = core.ingest_other(who, log_entries); !taken) {
            log().warn("a guardian's log: {}", taken.error().message());
        }
    }
    if (offered) core.identity_updated();

    // An account space that came back is used as it is. Otherwise, also when its ingest failed
    // above, the first spaces are created as for a new identity.
    if (core.account()) return true;
    auto created = create_spaces(core, *loaded->keys, settings, display_name);
    if (!created) return std::unexpected(created.error());
    return false;
}

std::expected<void, Error> create_spaces(core::Core& core, const keys::Keys& keys, const config::Config& settings,
                                         std::string_view display_name) {
    // A missing identity is a caller's mistake and ends the process, while an identity without a
    // usable key pair is reported as an error.
    if (!core.identity) std::abort();  // the first spaces follow an installed identity
    if (core.identity->key_pairs.empty()) return std::unexpected(Error("could not open the identity's encryption key"));

    // Both spaces are built before either is taken in, so if building the second fails the core
    // has received neither.
    auto account_space = first_space(core, keys, account_kind);
    if (!account_space) return std::unexpected(account_space.error());
    auto files_space = first_space(core, keys, files_kind);
    if (!files_space) return std::unexpected(files_space.error());
    auto account_id = take_in(core, *account_space);
    if (!account_id) return std::unexpected(account_id.error());
    auto files_id = take_in(core, *files_space);
    if (!files_id) return std::unexpected(files_id.error());

    const Key32 device = keys.device.signing.public_key();
    const auto secret = velkaron_crypto::random::random_secret<32>();
    // The order of these ops matters: counted from 0, the files space's record is number 2, and
    // its node id is derived from that position below. An op put before it would shift the number.
    core::Ops first{
        account::create_device(device, settings.name, false, false),
        core::create_secret("discovery", secret.bytes()),
        account::create_space(*files_id, "Velkaron"),
        account::create_self(display_name),
    };
    auto written = core.write_entry(*account_id, std::move(first));
    if (!written) return std::unexpected(written.error());

    // The record's id depends on the id of the entry just written, so the placement, which needs
    // it as parent, can only go into a second entry.
    const auto record = velkaron_space::entry::derived_id(written->id, 2);
    auto placed = core.write_entry(*account_id, {placement_op(record, *files_id, device, settings)});
    if (!placed) return std::unexpected(placed.error());
    return {};
}

}  // namespace velkarond::setup
