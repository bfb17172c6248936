// Advertisement bytes of any length from a hostile radio, and the first
// frame of an incoming channel: recognising never fails badly, reads only
// exactly 66 bytes, names each contact once; a first message is either a
// pairing message or link traffic whose replay frames it exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "contact/discovery.hpp"
#include "velkarond/bluetooth/sightings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bt = velkarond::bluetooth;
    static const bt::Known known = [] {
        bt::Known k;
        k.valid = true;
        std::array<std::uint8_t, 32> secret{};
        secret.fill(1);
        k.discovery = velkaron_contact::discovery::discovery_key(secret);
        for (std::uint8_t i = 0; i < 3; ++i) {
            secret.fill(static_cast<std::uint8_t>(10 + i));
            bt::Key32 person{};
            person[0] = i % 2;  // two keys of one contact
            k.contacts.emplace_back(person, velkaron_contact::discovery::presence_key(secret));
        }
        return k;
    }();
    const std::span<const std::uint8_t> bytes(data, size);
    const auto r = bt::recognise(bytes, known);
    if (r.advert.has_value() != (size == 66)) std::abort();
    if (!r.advert && (r.own || !r.contacts.empty())) std::abort();
    if (r.advert && r.advert->encode() != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) std::abort();
    if (std::set<bt::Key32>(r.contacts.begin(), r.contacts.end()).size() != r.contacts.size()) std::abort();

    if (size <= 4096 && !bt::is_pairing_message(bytes)) {
        const auto replay = bt::replay_of(bytes);
        if (replay.size() != size + 2) std::abort();
        if ((std::size_t{replay[0]} | std::size_t{replay[1]} << 8) != size) std::abort();
    }
    return 0;
}
