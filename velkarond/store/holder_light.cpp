// Holding a space light (the entries after a checkpoint in full, the older
// ones by id only), fetching its whole history again, and keep entries.

#include "crypto/derive.hpp"
#include "platform/private_file.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/stored_forms.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace {

Error file_error(const std::filesystem::path& path, std::error_code code) {
    return Error::io(path.string(), code);
}

std::string whole_note(const std::optional<velkaron_space::space::LightSummary>& light) {
    if (!light || !light->stale) return "none";
    std::string out(light->stale->shown());
    if (light->stale->entry) out += " " + short_id(*light->stale->entry);
    return out;
}

}  // namespace

Result<std::vector<Bytes>> Holder::go_light(const Identity& me, const keys::Keys& keys) {
    if (!space) return std::unexpected(Error("the space is not open here yet"));
    if (auto light = space->light(); (light && light->stale) || fetching_whole) {
        return std::unexpected(Error("the space is fetching its whole history first"));
    }
    // Entries turn into skeletons: the list of what this device wrote starts over.
    this->written.reset();
    std::vector<Bytes> written;
    std::vector<Id> cut;
    std::optional<Id> checkpoint;
    const Id& who = me.log.id();
    const auto role = space->role_of(who);
    if (role && *role != 0 && space->accepted_by(who) && !space->has_left(who) && !space->ended()) {
        if (auto may = may_sign(me, keys); !may) return std::unexpected(may.error());
        if (rotation_due(me)) {
            auto rotated = write_one(me, keys, {});
            if (!rotated) return std::unexpected(rotated.error());
            written.push_back(std::move(rotated->bytes));
        }
        auto made = space->write_checkpoint(me.log, keys.device.signing, now_ms());
        if (!made) return std::unexpected(Error(made.error().message()));
        const std::pair<Id, Bytes> record{made->sealed.sealed_id(), made->sealed.encode()};
        if (auto stored = persist(std::span(&record, 1)); !stored) return std::unexpected(stored.error());
        written.push_back(record.second);
        if (auto in = space->checkpoint_in(made->id)) cut = std::move(in->first);
        checkpoint = made->id;
    } else {
        cut = space->heads();
    }
    if (auto light = space->go_light(cut, checkpoint); !light) {
        return std::unexpected(Error(light.error().message()));
    }

    const auto parts = space->light_parts();
    if (!parts) {
        (void)ops_->unlink(light_path);
        changes += 1;
        return written;
    }
    // What the new log keeps, read before anything is written.
    auto forms = space->sealed_entries();
    if (!forms.unreadable.empty()) {
        return std::unexpected(Error("space " + short_id(id) + ": a stored entry cannot be read back: " +
                                     forms.unreadable.front().message()));
    }
    if (auto r = velkaron_platform::private_file::write(*ops_, light_path, parts->encode()); !r) {
        return std::unexpected(file_error(light_path, r.error()));
    }
    // The log keeps what the space holds in full and what waits; entries now
    // held by id only leave it.
    Bytes file;
    HashIds put;
    auto add = [&](const SealedEntry& s) {
        if (!put.insert(s.sealed_id()).second) return;
        applog::put_record(file, s.encode());
    };
    for (const auto& form : forms.forms) add(form.sealed);
    for (const SealedEntry& s : waiting) add(s);
    for (const SealedEntry& s : foreign) add(s);
    if (waiting_dropped) {
        // Entries left out of memory are only in the old log.
        const HashIds by_id(parts->by_id.begin(), parts->by_id.end());
        for (const SealedEntry& s : stored_entries()) {
            if (!by_id.contains(s.sealed_id())) add(s);
        }
    }
    // Once the new log is in place, the old one open here is gone from the
    // folder: it is reopened even when the folder's flush failed, so that
    // later entries go to the file that holds the rest, and the failure is
    // given after.
    bool in_place = false;
    const auto rewritten = velkaron_platform::private_file::write(*ops_, log.path(), file, 0600, &in_place);
    if (!in_place) return std::unexpected(file_error(log.path(), rewritten.error()));
    auto reopened = applog::AppendLog::open(log.path(), *ops_);
    if (!reopened) return std::unexpected(reopened.error());
    log = std::move(reopened->log);
    std::vector<std::pair<Id, applog::Loc>> placed;
    placed.reserve(reopened->records.size());
    for (const applog::Record& r : reopened->records) placed.emplace_back(velkaron_crypto::derive::hash(r.bytes), r.loc);
    ids = HeldIds::from_records(placed, parts->by_id);
    // The forms the space let go of lie in the new log now, elsewhere.
    const auto lost = space->read_sealed_from(std::make_shared<const StoredForms>(log.reader()),
                                              [&](const Id& sealed_id) { return place_in(ids, sealed_id); });
    if (!lost.empty()) {
        core_log().warn("space {}: {} entries held could not be read back from the old log, the first: {}", short_id(id),
                        lost.size(), lost.front().message());
    }
    changes += 1;
    if (!rewritten) return std::unexpected(file_error(log.path(), rewritten.error()));
    return written;
}

void Holder::fetch_whole() {
    if (!space || fetching_whole || !space->light()) return;
    for (const Id& held : space->held_by_id()) ids.remove(held);
    fetching_whole = true;
    core_log().info("space {}: fetching its whole history ({})", short_id(id), whole_note(space->light()));
    changes += 1;
    whole_again();
}

void Holder::whole_again() {
    if (!space || !space->whole_again()) return;
    if (auto full = space->go_full(); !full) {
        core_log().warn("space {}: {}", short_id(id), full.error().message());
        return;
    }
    fetching_whole = false;
    written.reset();
    (void)ops_->unlink(light_path);
    core_log().info("space {}: the whole history is here again", short_id(id));
    changes += 1;
}

Result<Bytes> Holder::write_keeps(const Identity& me, const keys::Keys& keys, Ops ops) {
    if (auto may = may_sign(me, keys); !may) return std::unexpected(may.error());
    if (!space) return std::unexpected(Error("space not open yet"));
    auto written = space->write_keeps(me.log, keys.device.signing, std::move(ops));
    if (!written) return std::unexpected(Error(written.error().message()));
    const std::pair<Id, Bytes> record{written->sealed.sealed_id(), written->sealed.encode()};
    if (auto stored = persist(std::span(&record, 1)); !stored) return std::unexpected(stored.error());
    changes += 1;
    return record.second;
}

}  // namespace velkarond::core
