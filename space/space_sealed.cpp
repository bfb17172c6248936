// The held sealed forms: kept in memory until the store has them, then read back from it by
// where it keeps them, checked against the form's id.

#include <algorithm>
#include <utility>

#include "space/space.hpp"

namespace velkaron_space::space {

// Keeps the sealed form of each entry, either as an object in memory or as a place in a store, and
// reads it back on request. New forms enter through hold_sealed; the single and batched reads both
// end in read_back, which picks the source and checks what the store returns. The reader must be
// set before a form is let go from memory, since read_back treats a missing one as a broken
// invariant.
void Space::read_sealed_from(std::shared_ptr<const SealedReader> reader) {
    reader_ = std::move(reader);
}

void Space::hold_sealed(const Id32& id, SealedEntry sealed) {
    // The id and the wraps are looked at before the move below hands the form's contents over.
    const Id32 sealed_id = sealed.sealed_id();
    const bool wraps = sealed.wraps() != nullptr;
    sealed_.put(dag_, id, Held{std::make_unique<const SealedEntry>(std::move(sealed)), SealedPlace{}, sealed_id});
    if (!wraps) unstored_.push_back(id);
}

Result<SealedEntry> Space::read_back(const Held& held) const {
    // The caller gets a copy; the held form stays where it is.
    if (held.memory) return *held.memory;
    if (!reader_) error::broken_invariant("a form let go of has a store to read it from");
    auto bytes = reader_->read(held.place);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto decoded = SealedEntry::decode(*bytes);
    // Bytes that decode well may still be another form, so the id kept in memory decides. A failed
    // decode is caught first, before its value is looked at.
    if (!decoded || decoded->sealed_id() != held.sealed_id) {
        return std::unexpected(Error::unreadable("what lies where it was kept is not the form stored"));
    }
    return std::move(*decoded);
}

Result<SealedEntry> Space::read_sealed(const Id32& id) const {
    const Held* held = sealed_.find(dag_, id);
    if (!held) return std::unexpected(Error::not_held());
    return read_back(*held);
}

// A form that is not held and one that cannot be read both give nullopt; read_sealed keeps the
// reason.
std::optional<SealedEntry> Space::sealed(const Id32& id) const {
    auto read = read_sealed(id);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::optional<Id32> Space::sealed_id_of(const Id32& id) const {
    const Held* held = sealed_.find(dag_, id);
    if (!held) return std::nullopt;
    // Answered from memory, so it works without reading the store.
    return held->sealed_id;
}

std::vector<Result<SealedEntry>> Space::read_sealed(std::span<const Id32> ids) const {
    std::vector<const Held*> held(ids.size(), nullptr);
    std::vector<std::size_t> order(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        order[i] = i;
        held[i] = sealed_.find(dag_, ids[i]);
    }
    // In the store's order, so that a long run of reads goes through the file once.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        // Missing forms and those in memory need no read, so they sort as offset 0.
        const std::uint64_t x = held[a] && !held[a]->memory ? held[a]->place.offset : 0;
        const std::uint64_t y = held[b] && !held[b]->memory ? held[b]->place.offset : 0;
        return x < y;
    });
    // Slots are filled in read order but handed back in the caller's. For offsets 900, 100 and 500
    // the reads go to indexes 1, 2, 0, while the results stay at 0, 1, 2. An id given twice is
    // read twice.
    std::vector<std::optional<Result<SealedEntry>>> read(ids.size());
    for (std::size_t i : order) {
        if (!held[i])
            read[i].emplace(std::unexpected(Error::not_held()));
        else
            read[i].emplace(read_back(*held[i]));
    }
    std::vector<Result<SealedEntry>> out;
    out.reserve(ids.size());
    for (auto& r : read) out.push_back(std::move(*r));
    return out;
}

HeldForms Space::sealed_entries() const {
    HeldForms out;
    out.forms.reserve(extra_sealed_.size() + sealed_.size());
    // An entry with extra sealed forms appears more than once in the result, under the same id.
    for (const auto& [id, s] : extra_sealed_) out.forms.push_back(HeldForm{id, s});
    std::vector<Id32> ids;
    ids.reserve(sealed_.size());
    sealed_.any(dag_, [&](const Id32& id, const Held&) {
        ids.push_back(id);
        // Returning false keeps the walk going, so every held id is collected.
        return false;
    });
    auto read = read_sealed(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // One failed read does not stop the rest; its error is listed without the entry's id.
        if (read[i])
            out.forms.push_back(HeldForm{ids[i], std::move(*read[i])});
        else
            out.unreadable.push_back(std::move(read[i].error()));
    }
    return out;
}

}  // namespace velkaron_space::space
