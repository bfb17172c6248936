// Installing this device's identity, and what rests on the identity's keys.

#include "velkarond/control/format.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

using velkaron_encoding::value::Record;
using velkaron_space::entry::NodeKind;

// Sets identity last, after the entries are built into one and appended, so a failure at any step
// leaves this device without an identity in memory.
Result<void> Core::install_identity(std::span<const Bytes> entries) {
    if (auto checked = format::check(paths.data_dir, *ops); !checked) return checked;
    if (auto written = format::write(paths.data_dir, *ops); !written) return written;
    auto opened = applog::AppendLog::open(paths.identity_log(), *ops);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->records.empty()) return std::unexpected(Error("this device already has an identity"));

    // The identity is built from the entries where they will lie in the
    // file before anything is written: entries that do not form an identity
    // never reach identity.log, which would then refuse every later install.
    std::uint64_t at = opened->log.end();
    // Works out each place as the file will have it, with 4 bytes ahead of every entry. From an
    // end of 0, entries of 100 and 50 bytes lie at 4 and 108, and the next would start from 158.
    for (const Bytes& e : entries) {
        opened->records.push_back(applog::Record{{at + 4, static_cast<std::uint32_t>(e.size())}, e});
        at += 4 + e.size();
    }
    auto built = build_identity(applog::Opened{std::move(opened->log), std::move(opened->records)}, keys->device);
    if (!built) return std::unexpected(built.error());
    if (auto stored = built->file.append_many(entries); !stored) return std::unexpected(stored.error());
    identity.emplace(std::move(*built));
    read_logs();
    return {};
}

// The keys are renewed first because every holder below is given the new pairs, and judging comes
// last, once the holders have used them.
void Core::identity_updated() {
    if (!identity) return;
    identity->refresh_keys(keys->device);
    const std::vector<velkaron_identity::log::HybridKeyPair> pairs = identity->key_pairs;
    read_logs();
    for (auto& [id, holder] : holders) {
        // A holder without an open space is rebuilt, which may reveal its kind. An open one only
        // retries its pending entries, and its change count rises whether or not any opened.
        if (!holder.space) {
            holder.rebuild({}, pairs, states);
            note_kind(id);
        } else {
            (void)holder.open_pending(pairs);
            holder.changes += 1;
        }
    }
    judge_all();
}

// A file that exists but is empty counts as no identity.
bool has_identity(const paths::Paths& paths, velkaron_platform::file_ops::FileOps& ops) {
    auto meta = ops.stat(paths.identity_log(), true);
    return meta && meta->size != 0;
}

// Field 1 carries the name and field 2 the secret; discovery_secret reads the same numbers.
SpaceOp create_secret(std::string_view name, std::span<const std::uint8_t> secret) {
    return SpaceOp::create(NodeKind::uint(velkaron_space::account::kind::SECRET), velkaron_space::state::ROOT,
                           name, Record().with(1, name).with(2, secret));
}

std::optional<Id> Core::discovery_secret() const {
    const Holder* holder = account();
    if (!holder) return std::nullopt;
    const auto& state = holder->space->state();
    for (const velkaron_space::state::Node* node : state.children(velkaron_space::state::ROOT)) {
        if (node->deleted || !node->kind.is(velkaron_space::account::kind::SECRET)) continue;
        const auto names = node->values(1);
        if (names.size() != 1 || !names[0].value || !names[0].value->as_text() ||
            *names[0].value->as_text() != "discovery") {
            continue;
        }
        const auto secrets = node->values(2);
        // The first live node with the matching name decides: if its secret is not a single value
        // of 32 bytes, the answer is none and the search goes no further.
        if (secrets.size() != 1 || !secrets[0].value) return std::nullopt;
        const auto* bytes = secrets[0].value->as_bytes();
        if (!bytes || bytes->size() != 32) return std::nullopt;
        Id out{};
        std::copy(bytes->begin(), bytes->end(), out.begin());
        return out;
    }
    return std::nullopt;
}

}  // namespace velkarond::core
