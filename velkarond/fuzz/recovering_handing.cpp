// What finishing reads of arbitrary carried records: the person's id
// first, then items of a kind byte, two bytes of length and their bytes.
// Kind 0 opens a relationship space of the contact its first 32 bytes name;
// kind 1 is a record carried there (author, person, entry bytes); kind 2 a
// contact (identity, relationship space, a marker byte: none, the person,
// zero, another); kind 3 an entry of the person's log. The guardians' logs
// come in ascending order of persons other than the person, each entry
// from a record of that space's contact; the hand-over names only
// confirmed contacts that help recover the person, in their order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "encoding/text.hpp"
#include "velkarond/recovering/handing.hpp"

namespace recovering_handing_fuzz {

using velkarond::recovering::Key32;

inline Key32 key_at(const std::uint8_t* data, std::size_t size, std::size_t at) {
    Key32 out{};
    if (at < size) std::copy_n(data + at, std::min<std::size_t>(32, size - at), out.begin());
    return out;
}

}  // namespace recovering_handing_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace recovering = velkarond::recovering;
    using recovering_handing_fuzz::Key32;
    using recovering_handing_fuzz::key_at;
    if (size < 32) return 0;
    const Key32 person = key_at(data, size, 0);
    std::size_t at = 32;
    std::vector<recovering::CarriedBy> spaces;
    std::vector<recovering::ContactRecord> contacts;
    std::vector<recovering::Bytes> entries;
    while (at + 3 <= size) {
        const std::uint8_t kind = data[at] % 4;
        const std::size_t len = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        const std::size_t take = std::min(len, size - at);
        const std::uint8_t* item = data + at;
        at += take;
        if (kind == 0) {
            spaces.push_back({key_at(item, take, 0), {}});
        } else if (kind == 1 && !spaces.empty()) {
            recovering::Carried c;
            c.author = key_at(item, take, 0);
            c.identity = key_at(item, take, 32);
            if (take > 64) c.entry.assign(item + 64, item + take);
            spaces.back().records.push_back(std::move(c));
        } else if (kind == 2) {
            recovering::ContactRecord c;
            c.identity = key_at(item, take, 0);
            c.relationship = key_at(item, take, 32);
            const std::uint8_t marker = take > 64 ? item[64] % 4 : 0;
            if (marker == 1) c.marker = person;
            if (marker == 2) c.marker = Key32{};
            if (marker == 3) c.marker = key_at(item, take, 65);
            contacts.push_back(std::move(c));
        } else if (kind == 3) {
            entries.emplace_back(item, item + take);
        }
    }

    const auto logs = recovering::logs_from(spaces, person);
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (logs[i].first == person) std::abort();
        if (i > 0 && !(logs[i - 1].first < logs[i].first)) std::abort();
        for (const auto& entry : logs[i].second) {
            const bool from_a_guardian = std::ranges::any_of(spaces, [&](const recovering::CarriedBy& s) {
                return std::ranges::any_of(s.records, [&](const recovering::Carried& r) {
                    return r.author == s.contact && r.identity == logs[i].first && r.entry == entry;
                });
            });
            if (!from_a_guardian) std::abort();
        }
    }

    const auto log = recovering::working_log(entries, person);
    if (!log) return 0;
    (void)recovering::device_pairs(*log);
    std::set<Key32> confirmed;
    for (const auto& bytes : entries) {
        const auto entry = recovering::IdentityEntry::decode(bytes);
        if (!entry) continue;
        const auto found = recovering::confirmed_of(*log, *entry);
        confirmed.insert(found.begin(), found.end());
    }
    // Every contact counts as confirmed once in a while, so the hand-over's
    // order is checked over more than the log's few confirmations.
    if (!contacts.empty() && contacts.front().identity[0] % 2 == 0) {
        for (const auto& c : contacts) confirmed.insert(c.identity);
    }
    const auto handing = recovering::not_heard_in(contacts, confirmed, person, [&](const recovering::ContactRecord& c) {
        for (const auto& s : spaces) {
            if (s.contact == c.identity) return recovering::guardian_in(s.records, c.identity, person);
        }
        return std::optional<Key32>();
    });
    std::size_t next = 0;
    for (const auto& one : handing) {
        while (next < contacts.size() &&
               (velkaron_encoding::text::hex(contacts[next].identity) != one.persona ||
                !recovering::helps_recover(contacts[next], person) || !confirmed.contains(contacts[next].identity))) {
            ++next;
        }
        if (next == contacts.size()) std::abort();
        if (one.space != velkaron_encoding::text::hex(contacts[next].relationship)) std::abort();
        ++next;
    }
    return 0;
}
