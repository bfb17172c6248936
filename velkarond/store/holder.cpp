#include "velkarond/store/holder.hpp"

#include <algorithm>

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "space/state.hpp"
#include "velkarond/store/in_runs.hpp"
#include "velkarond/store/opening_ahead.hpp"
#include "velkarond/store/space_log.hpp"
#include "velkarond/store/stored_forms.hpp"

namespace velkarond::core {

namespace fops = velkaron_platform::file_ops;
namespace fs = std::filesystem;
using velkaron_space::space::Keyring;
using SpaceErrorKind = velkaron_space::error::Error::Kind;
using velkaron_space::space::Opening;

namespace {

Bytes read_or_empty(fops::FileOps& ops, const fs::path& path) {
    auto bytes = fops::read_file(ops, path);
    return bytes ? std::move(*bytes) : Bytes{};
}

std::uint64_t size_or_zero(fops::FileOps& ops, const fs::path& path) {
    auto meta = ops.stat(path, true);
    return meta ? meta->size : 0;
}

IdentityRef first_state(States states) { return states.empty() ? nullptr : states.front(); }

}  // namespace

fs::path Holder::dir(const paths::Paths& paths, const Id& id) {
    return paths.data_dir / "spaces" / velkaron_encoding::text::hex(id);
}

Result<Holder> Holder::open(const paths::Paths& paths, const Id& id, KeyPairs key_pairs,
                            States states, FileOps& ops, Space::Folding folding) {
    const fs::path folder = dir(paths, id);
    auto opened = applog::AppendLog::open_whole(folder / "entries.log", ops);
    if (!opened) return std::unexpected(opened.error());
    Holder h(std::move(opened->log), ops);
    h.id = id;
    h.epochs_path = folder / "epochs.json";
    h.arrivals_path = folder / "arrivals.json";
    h.kept_yes_path = folder / "kept-yes.json";
    h.notes_path = folder / "succession.json";
    h.initial_state_path = folder / "initial-state.bin";
    h.light_path = folder / "light.bin";
    h.notes = succession::read_notes(read_or_empty(ops, h.notes_path));
    h.kept_yes = read_kept_yes(read_or_empty(ops, h.kept_yes_path));
    h.arrivals = read_arrivals(read_or_empty(ops, h.arrivals_path));
    h.epochs = read_epochs(read_or_empty(ops, h.epochs_path));

    // Each record is decoded on one of several threads, from the file's bytes, straight into
    // its place in what the start opens; the bytes go once all are decoded.
    const auto& records = opened->locs;
    std::vector<SealedEntry> stored(records.size());
    // The ids are sorted once, at their number, rather than an insert a record.
    std::vector<std::pair<Id, applog::Loc>> placed(records.size());
    const std::size_t runs = runs_for(records.size());
    std::vector<std::vector<velkaron_space::error::Error>> bad(runs);
    in_runs(records.size(), runs, [&](std::size_t run, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            auto sealed = SealedEntry::decode(opened->record(records[i]));
            if (!sealed) {
                bad[run].push_back(std::move(sealed.error()));
                continue;
            }
            // The sealed id is the hash of the record's bytes.
            placed[i] = {sealed->sealed_id(), records[i]};
            stored[i] = std::move(*sealed);
        }
    });
    opened->content = applog::ReadBuffer{};
    if (std::ranges::any_of(bad, [](const auto& in_run) { return !in_run.empty(); })) {
        // Left on disk but neither indexed nor offered: a peer asking for it would get bytes
        // that no one can read. The runs are in order, and so are the warnings.
        for (const auto& in_run : bad) {
            for (const auto& error : in_run)
                core_log().warn("space {}: bad stored entry: {}", short_id(id), error.message());
        }
        // A refused record's place still holds an empty entry; a decoded one has its bytes.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (stored[i].bytes().empty()) continue;
            if (kept != i) {
                stored[kept] = std::move(stored[i]);
                placed[kept] = placed[i];
            }
            ++kept;
        }
        stored.resize(kept);
        placed.resize(kept);
    }
    // The index is built while the workers open the entries: the taking in
    // does not read it, and this thread keeps up with the opening anyway.
    const auto index = [&] {
        const auto light = h.light_from_disk();
        h.ids = HeldIds::from_records(placed, light ? std::span<const Id>(light->by_id) : std::span<const Id>{});
        placed = {};
    };
    h.build(std::move(stored), key_pairs, states, true, index, folding);
    return h;
}

std::optional<Bytes> Holder::get(const Id& record) const {
    const auto at = ids.place(record);
    if (!at) return std::nullopt;
    auto bytes = log.read(*at);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<LightParts> Holder::light_from_disk() const {
    auto bytes = fops::read_file(*ops_, light_path);
    if (!bytes) return std::nullopt;
    auto parts = LightParts::decode(*bytes, id);
    if (!parts) {
        core_log().warn("space {}: what it kept as a light holder: {}", short_id(id), parts.error().message());
        return std::nullopt;
    }
    return std::move(*parts);
}

namespace {

// About what an entry held in memory costs, for the bounds.
std::size_t held_weight(const SealedEntry& s) {
    constexpr std::size_t wrap_bytes = 1200;
    return 128 + s.ciphertext().size() + (s.wraps() ? s.wraps()->size() * wrap_bytes : 0);
}

}  // namespace

void Holder::keep_foreign(SealedEntry sealed) {
    if (!sealed.wraps() || foreign_ids.contains(sealed.sealed_id())) return;
    const std::size_t weight = held_weight(sealed);
    if (foreign.size() >= foreign_limits.max_entries ||
        foreign_bytes_ + weight > foreign_limits.max_bytes) {
        return;
    }
    foreign_bytes_ += weight;
    foreign_ids.insert(sealed.sealed_id());
    foreign.push_back(std::move(sealed));
}

void Holder::keep_waiting(SealedEntry sealed) {
    const std::size_t weight = held_weight(sealed);
    if (waiting.size() >= waiting_limits.max_entries ||
        waiting_bytes_ + weight > waiting_limits.max_bytes) {
        waiting_dropped = true;
        return;
    }
    waiting_bytes_ += weight;
    waiting.push_back(std::move(sealed));
}

void Holder::refuse(const Id& sealed_id) {
    refused.insert(sealed_id);
    (void)ids.drop(sealed_id);
}

std::vector<SealedEntry> Holder::stored_entries() const {
    std::vector<std::pair<applog::Loc, Id>> order;
    order.reserve(ids.placed());
    for (const auto& [record, loc] : ids.places()) order.emplace_back(loc, record);
    std::ranges::sort(order, [](const auto& a, const auto& b) { return a.first.offset < b.first.offset; });
    std::vector<SealedEntry> out;
    out.reserve(order.size());
    for (const auto& [loc, record] : order) {
        auto bytes = log.read(loc);
        if (!bytes) continue;
        if (auto sealed = SealedEntry::decode(*bytes)) out.push_back(std::move(*sealed));
    }
    return out;
}

void Refused::insert(const Id& id) {
    if (!set_.insert(id).second) return;
    order_.push_back(id);
    if (order_.size() > LIMIT) {
        set_.erase(order_.front());
        order_.pop_front();
    }
}

void Holder::take_initial_state() {
    start.reset();
    const auto& succession = space->succession();
    if (!succession || !succession->initial) return;
    start = Start{space->kind(), succession->predecessor, succession->initial};
    auto bytes = fops::read_file(*ops_, initial_state_path);
    if (!bytes) return;
    auto record = velkaron_encoding::value::Record::decode(*bytes);
    if (!record) return;
    auto state = velkaron_space::state::State::from_canonical(space->kind(), *record);
    if (!state) return;
    space->set_initial_state(std::move(*state));
}

void Holder::rebuild(std::vector<SealedEntry> added, KeyPairs key_pairs, States states) {
    build(std::move(added), key_pairs, states, true);
}

void Holder::build(std::vector<SealedEntry> added, KeyPairs key_pairs, States states,
                   bool with_light, const std::function<void()>& meanwhile, Space::Folding folding) {
    std::vector<SealedEntry> all;
    // Entries dropped from memory past the waiting bound are read again from
    // the log, which holds every stored entry (those of the space included).
    const bool from_log = waiting_dropped;
    if (from_log) {
        all = stored_entries();
        waiting.clear();
    } else {
        all = std::move(waiting);
        waiting.clear();
    }
    waiting_bytes_ = 0;
    waiting_dropped = false;
    for (SealedEntry& f : foreign) all.push_back(std::move(f));
    foreign.clear();
    foreign_ids.clear();
    foreign_bytes_ = 0;
    std::optional<LightParts> light;
    if (space) {
        auto held = space->sealed_entries();
        if (!held.unreadable.empty()) {
            // Left out as a start leaves out a stored entry that does not read.
            core_log().warn("space {}: {} stored entries cannot be read back, the first: {}", short_id(id),
                            held.unreadable.size(), held.unreadable.front().message());
        }
        for (auto& form : held.forms) all.push_back(std::move(form.sealed));
        if (with_light) light = space->light_parts();
    } else if (with_light) {
        light = light_from_disk();
    }
    // A start gathers nothing else: its entries become the list as they are.
    if (all.empty()) {
        all = std::move(added);
    } else {
        all.reserve(all.size() + added.size());
        for (SealedEntry& a : added) all.push_back(std::move(a));
    }
    space.reset();
    written.reset();

    const IdentityRef identity = first_state(states);
    std::optional<Space> opened;
    for (const SealedEntry& s : all) {
        if (!s.wraps()) continue;
        auto tried = Space::open_genesis(s, key_pairs, identity);
        if (tried && tried->id() == id) {
            opened.emplace(std::move(*tried));
            break;
        }
    }
    if (!opened) opened = open_added(id, all, key_pairs, identity);
    if (!opened) {
        if (meanwhile) meanwhile();
        for (SealedEntry& s : all) keep_waiting(std::move(s));
        return;
    }
    space.emplace(std::move(*opened));
    space->read_sealed_from(std::make_shared<const StoredForms>(log.reader()));
    take_initial_state();
    // Every identity known before the entries come: judged with them as
    // they arrive, not judged once more at the end (a whole recompute).
    space->set_identities(states);

    // The first pass is opened ahead on several threads while it is taken
    // in. A start folds it into the state as it is taken, so that the fold
    // runs beside the openings rather than alone after them; a space built
    // while running, from entries in whatever order they came, brings its
    // state up to date once, as a later pass does, which holds the few that
    // waited for a key the pass before found. Either way the same outcome as
    // one by one. An entry not taken keeps its sealed form.
    // What a pass did not take: an entry taken went into the space, so only
    // these are looked at again (a start takes nearly all).
    std::vector<SealedEntry> next;
    bool progress = false;
    using Taken = velkaron_space::error::Result<velkaron_space::space::Insertion>;
    const auto sort_out = [&](SealedEntry& s, const Taken& taken) {
        if (taken) {
            progress = true;
        } else if (taken.error().kind() == SpaceErrorKind::NoEpochKey) {
            next.push_back(std::move(s));
        } else if (taken.error().kind() == SpaceErrorKind::WrongSpace) {
            keep_foreign(std::move(s));
        } else {
            core_log().debug("space {}: entry not opened: {}", short_id(id), taken.error().message());
            refuse(s.sealed_id());
        }
    };
    {
        OpeningAhead ahead(*space, std::move(all), key_pairs);
        if (meanwhile) meanwhile();
        // The forms taken so far are let go a chunk at a time, while the
        // workers still open the rest, not all at once after the fold, where
        // nothing else runs beside it. Between two entries the space holds no
        // place in its forms, and a form let go reads back the same bytes.
        // Each outcome is sorted out as it comes, and each chunk's openings
        // go once it is taken: kept to the end, they would hold some 600
        // bytes an entry beside what the space holds.
        space->receive_all(
            ahead.size(),
            [&](std::size_t i) -> Opening& {
                if (i > 0 && i % OpeningAhead::CHUNK == 0) let_go_stored();
                return ahead.at(i);
            },
            [&](std::size_t i, Taken taken) {
                sort_out(ahead.at(i).sealed, taken);
                ahead.done(i);
            },
            key_pairs, true, folding);
    }
    std::vector<Opening> pass;
    while (progress && !next.empty()) {
        pass.clear();
        for (SealedEntry& s : next) pass.push_back({std::move(s), std::nullopt, Opening::Key::None});
        next.clear();
        progress = false;
        const auto results = space->receive_all(std::span(pass), key_pairs, false);
        for (std::size_t i = 0; i < pass.size(); ++i) sort_out(pass[i].sealed, results[i]);
    }
    for (SealedEntry& s : next) keep_waiting(std::move(s));

    if (light) {
        const std::vector<Id> listed = light->by_id;
        if (auto restored = space->restore_light(std::move(*light)); !restored) {
            core_log().warn("space {}: cannot start from its checkpoint again: {}", short_id(id),
                            restored.error().message());
            for (const Id& held : listed) {
                if (!ids.place(held)) ids.remove(held);
            }
            fetching_whole = false;
            (void)ops_->unlink(light_path);
            // Once more as a whole holder; the light parts are not tried again.
            build({}, key_pairs, states, false);
            return;
        }
    }
    space->set_identities(states);
    space->check_light();
    let_go_stored();
    space->shrink_to_fit();
    whole_again();
    changes += 1;
}

void Holder::let_go_stored() {
    if (!space) return;
    (void)space->let_go_stored([&](const Id& sealed_id) { return place_in(ids, sealed_id); });
}

std::size_t Holder::open_pending(KeyPairs key_pairs) {
    if (!space) return 0;
    std::vector<SealedEntry> pending = std::move(waiting);
    waiting.clear();
    waiting_bytes_ = 0;
    std::size_t taken_count = 0;
    for (SealedEntry& s : pending) {
        auto taken = space->receive(s, key_pairs);
        if (taken) {
            if (taken->kind == velkaron_space::space::Insertion::Kind::Placed) taken_count += taken->ids.size();
        } else if (taken.error().kind() == SpaceErrorKind::NoEpochKey) {
            keep_waiting(std::move(s));
        } else if (taken.error().kind() == SpaceErrorKind::WrongSpace) {
            keep_foreign(std::move(s));
        } else {
            refuse(s.sealed_id());
        }
    }
    let_go_stored();
    return taken_count;
}

std::optional<Space> Holder::open_added(const Id& space_id, std::span<const SealedEntry> entries,
                                        KeyPairs key_pairs, const IdentityRef& identity) {
    if (entries.empty()) return std::nullopt;
    const Keyring ring = Space::keys_in(entries, key_pairs);
    if (ring.empty()) return std::nullopt;
    for (const SealedEntry& s : entries) {
        const auto* key = ring.get(s.epoch());
        if (key == nullptr) continue;
        auto entry = s.open_with(*key);
        if (!entry || entry->space() || entry->id() != space_id) continue;
        if (auto opened = Space::open_genesis_with(s, ring, identity)) return std::move(*opened);
    }
    return std::nullopt;
}

std::uint64_t Holder::bytes_here() const {
    return size_or_zero(*ops_, log.path()) + size_or_zero(*ops_, light_path);
}

std::vector<Id> Holder::head_ids() const {
    std::vector<Id> out;
    if (!space) return out;
    for (const Id& head : space->heads()) {
        if (const auto sealed_id = space->sealed_id_of(head)) out.push_back(*sealed_id);
    }
    return out;
}

}  // namespace velkarond::core
