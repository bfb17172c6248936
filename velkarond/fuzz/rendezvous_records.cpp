// The readers of rendezvous records on any value: address records, address
// lists, found records and lists, heard notices and relay answers. They
// never break, keep their bounds, and what they read writes back to a
// record that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velkarond/rendezvous/records.hpp"

namespace {

namespace rdv = velkarond::rendezvous;
using velkaron_encoding::value::Value;

// Aborts in any build, where an assert would vanish under NDEBUG.
void ensure(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One byte picks the reader and the rest is the value, so values up to max_message bytes long
    // are tried.
    if (size < 1 || size > rdv::max_message + 1) return 0;
    auto value = Value::decode(std::span(data + 1, size - 1));
    if (!value) return 0;
    switch (data[0] % 6) {
        case 0:
            // This compares optionals, so a written address that no longer reads fails the check
            // just as one that reads differently does.
            if (auto a = rdv::read_address(*value))
                ensure(rdv::read_address(Value(rdv::address_record(*a))) == a);
            break;
        case 1: {
            // The list readers report no failure, so whatever the value is, their result goes
            // straight to the checks.
            const auto addrs = rdv::read_addresses(&*value);
            ensure(addrs.size() <= rdv::max_addresses);
            const auto written = rdv::address_list(addrs);
            ensure(rdv::read_addresses(&written) == addrs);
            break;
        }
        case 2:
            if (auto f = rdv::read_found(*value)) {
                ensure(f->addresses.size() <= rdv::max_addresses);
                ensure(rdv::read_found(Value(rdv::found_record(*f))) == f);
            }
            break;
        case 3: {
            const auto found = rdv::read_found_list(&*value);
            ensure(found.size() <= rdv::max_found);
            // The list sits under key 1 of the answer, so the round trip goes through a whole
            // connect answer.
            ensure(rdv::read_found_list(rdv::connect_answer(found).get(1)) == found);
            break;
        }
        case 4:
            // Heard notices and relay answers are read from records, so other values are passed
            // over. The bounds cover both the number of notices and the addresses within each.
            if (const auto* r = value->as_record()) {
                const auto heard = rdv::read_heard(*r);
                ensure(heard.size() <= rdv::max_heard);
                for (const auto& h : heard) ensure(h.addresses.size() <= rdv::max_addresses);
                ensure(rdv::read_heard(rdv::heard_notice(heard)) == heard);
            }
            break;
        default:
            if (const auto* r = value->as_record()) {
                if (auto id = rdv::read_relay_id(*r))
                    ensure(rdv::read_relay_id(rdv::relay_answer(*id)) == id);
            }
            break;
    }
    return 0;
}
