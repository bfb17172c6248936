// Address and found records.

#include "velkarond/rendezvous/reach_records.hpp"

#include <algorithm>

namespace velkarond::rendezvous {

// Turns socket addresses into records and reads them back, alone, in lists or inside a found
// record. The length of the IP bytes, 4 or 16, is what tells IPv4 from IPv6. A bad address is
// skipped within a list, while a found record fails as a whole only when it is no record or lacks
// its key.
Record address_record(const SocketAddr& addr) {
    const std::size_t n = addr.v6 ? 16 : 4;
    const std::vector<std::uint8_t> ip(addr.ip.begin(), addr.ip.begin() + static_cast<std::ptrdiff_t>(n));
    return Record().with(1, std::uint64_t{1}).with(2, ip).with(3, std::uint64_t{addr.port});
}

std::optional<SocketAddr> read_address(const Value& value) {
    const auto* r = value.as_record();
    if (!r) return std::nullopt;
    const auto carrier = r->uint(1);
    // Either carrier is accepted but not passed on: the result holds only IP and port.
    if (!carrier || (*carrier != 1 && *carrier != 2)) return std::nullopt;
    const auto ip = r->bytes(2);
    const auto port = r->uint(3);
    // These checks guard the copy and the narrowing below; port 65536 would otherwise become 0.
    if (!ip || !port || *port > 65535 || (ip->size() != 4 && ip->size() != 16)) return std::nullopt;
    SocketAddr out;
    out.v6 = ip->size() == 16;
    std::copy(ip->begin(), ip->end(), out.ip.begin());
    out.port = static_cast<std::uint16_t>(*port);
    return out;
}

std::vector<SocketAddr> read_addresses(const Value* value) {
    std::vector<SocketAddr> out;
    const auto* list = value ? value->as_list() : nullptr;
    if (!list) return out;
    // The limit counts elements, not results: ten elements with two unreadable among the first
    // eight yield six.
    for (std::size_t i = 0; i < std::min(list->size(), address_limit); ++i) {
        if (auto a = read_address((*list)[i])) out.push_back(*a);
    }
    return out;
}

std::vector<SocketAddr> Found::addresses() const {
    auto out = listed;
    if (observed && std::ranges::find(out, *observed) == out.end()) out.push_back(*observed);
    return out;
}

std::optional<Found> read_found(const Value& value) {
    const auto* r = value.as_record();
    if (!r) return std::nullopt;
    const auto key = r->bytes_n<32>(1);
    if (!key) return std::nullopt;
    Found out;
    out.key = *key;
    if (const auto* observed = r->get(2)) out.observed = read_address(*observed);
    out.listed = read_addresses(r->get(4));
    return out;
}

}  // namespace velkarond::rendezvous
