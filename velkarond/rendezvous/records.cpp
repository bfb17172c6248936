#include "velkarond/rendezvous/records.hpp"

#include <algorithm>

namespace velkarond::rendezvous {

namespace {

using velkaron_encoding::value::Bytes;
using velkaron_encoding::value::List;

// An integer field that is not negative.
std::optional<std::uint64_t> uint_field(const Record& record, std::uint64_t field) {
    const auto* v = record.get(field);
    const auto* i = v ? v->as_int() : nullptr;
    if (!i || i->is_negative()) return std::nullopt;
    return static_cast<std::uint64_t>(i->get());
}

// The first `most` elements of a list field; none when it is not a list.
std::span<const Value> first_of(const Value* field, std::size_t most) {
    const auto* list = field ? field->as_list() : nullptr;
    if (!list) return {};
    return std::span<const Value>(list->data(), std::min(list->size(), most));
}

Value ip_bytes(const SocketAddr& addr) {
    return Value(Bytes(addr.ip.begin(), addr.ip.begin() + (addr.v6 ? 16 : 4)));
}

}  // namespace

std::optional<std::uint64_t> op_of(const Record& request) { return uint_field(request, 0); }

Record address_record(const SocketAddr& addr) {
    return Record().with(1, std::uint64_t{1}).with(2, ip_bytes(addr)).with(3, std::uint64_t{addr.port});
}

std::optional<SocketAddr> read_address(const Value& value) {
    const auto* record = value.as_record();
    if (!record) return std::nullopt;
    const auto carrier = uint_field(*record, 1);
    if (carrier != 1 && carrier != 2) return std::nullopt;
    const auto* field = record->get(2);
    const auto* ip = field ? field->as_bytes() : nullptr;
    if (!ip || (ip->size() != 4 && ip->size() != 16)) return std::nullopt;
    const auto port = uint_field(*record, 3);
    if (!port || *port > 65535) return std::nullopt;
    SocketAddr addr;
    addr.v6 = ip->size() == 16;
    std::copy(ip->begin(), ip->end(), addr.ip.begin());
    addr.port = static_cast<std::uint16_t>(*port);
    return addr;
}

Value address_list(std::span<const SocketAddr> addrs) {
    List list;
    list.reserve(addrs.size());
    for (const auto& a : addrs) list.emplace_back(address_record(a));
    return Value(std::move(list));
}

std::vector<SocketAddr> read_addresses(const Value* field) {
    std::vector<SocketAddr> out;
    for (const auto& element : first_of(field, max_addresses)) {
        if (auto a = read_address(element)) out.push_back(*a);
    }
    return out;
}

Record found_record(const Found& found) {
    Record r = Record().with(1, found.key);
    if (found.observed) r = std::move(r).with(2, address_record(*found.observed));
    return std::move(r).with(4, address_list(found.addresses));
}

std::optional<Found> read_found(const Value& value) {
    const auto* record = value.as_record();
    if (!record) return std::nullopt;
    auto key = fixed_bytes<32>(*record, 1);
    if (!key) return std::nullopt;
    Found found{*key, std::nullopt, read_addresses(record->get(4))};
    if (const auto* seen = record->get(2)) found.observed = read_address(*seen);
    return found;
}

std::vector<Found> read_found_list(const Value* field) {
    std::vector<Found> out;
    for (const auto& element : first_of(field, max_found)) {
        if (auto f = read_found(element)) out.push_back(std::move(*f));
    }
    return out;
}

std::vector<SocketAddr> all_addresses(const Found& found) {
    auto out = found.addresses;
    if (found.observed && std::ranges::find(out, *found.observed) == out.end()) out.push_back(*found.observed);
    return out;
}

std::optional<SocketAddr> observed(const daemon::PeerSession& session) {
    if (session.carrier() != daemon::CarrierKind::Udp || session.is_relayed()) return std::nullopt;
    return session.remote_addr();
}

bool same_ip(const SocketAddr& a, const SocketAddr& b) { return a.v6 == b.v6 && a.ip == b.ip; }

Record present_request(std::span<const SocketAddr> addrs) {
    return Record().with(0, op::present).with(1, address_list(addrs));
}

Record present_answer() { return Record().with(0, op::present); }

Record connect_request(const Key32& own_device, const std::optional<Key32>& contact) {
    return Record().with(0, op::connect).with(2, own_device).with_opt(3, contact);
}

Record token_connect(const Token16& token) { return Record().with(0, op::connect).with(1, token); }

Record connect_answer(std::span<const Found> found) {
    List list;
    list.reserve(found.size());
    for (const auto& f : found) list.emplace_back(found_record(f));
    return Record().with(0, op::connect).with(1, Value(std::move(list)));
}

Record incoming_notice(const Incoming& notice) {
    Record r = Record().with(0, op::incoming).with(1, notice.looking);
    if (notice.observed) r = std::move(r).with(2, address_record(*notice.observed));
    r = std::move(r).with_opt(3, notice.token);
    if (notice.addresses) r = std::move(r).with(4, address_list(*notice.addresses));
    return r;
}

Record heard_notice(std::span<const Heard> heard) {
    List list;
    for (const auto& h : heard.first(std::min(heard.size(), max_heard))) {
        list.emplace_back(Record().with(1, h.device).with(2, address_list(h.addresses)));
    }
    return Record().with(0, op::heard).with(1, Value(std::move(list)));
}

std::vector<Heard> read_heard(const Record& notice) {
    std::vector<Heard> out;
    auto records = notice.record_list(1);
    if (!records) return out;
    const auto taken = std::min(records->size(), max_heard);
    for (std::size_t i = 0; i < taken; ++i) {
        const Record& entry = *(*records)[i];
        auto device = fixed_bytes<32>(entry, 1);
        if (!device) continue;
        out.push_back(Heard{*device, read_addresses(entry.get(2))});
    }
    return out;
}

Record answer_notice(const Key32& looking, bool knows) {
    return Record().with(0, op::answer).with(1, looking).with(2, std::uint64_t{knows ? 1u : 0u});
}

Record relay_request(const std::optional<Token16>& token, const Key32& wanted_device) {
    return Record().with(0, op::relay).with_opt(1, token).with(2, wanted_device);
}

Record relay_answer(std::uint32_t id) { return Record().with(0, op::relay).with(1, std::uint64_t{id}); }

std::optional<std::uint32_t> read_relay_id(const Record& answer) {
    if (op_of(answer) != op::relay) return std::nullopt;
    const auto id = uint_field(answer, 1);
    if (!id || *id > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(*id);
}

Record relay_opened_notice(std::uint32_t id, const Key32& other_end) {
    return Record().with(0, op::relay_opened).with(1, std::uint64_t{id}).with(2, other_end);
}

Record error(std::uint64_t code) { return Record().with(0, std::uint64_t{0}).with(1, code); }

std::optional<std::uint64_t> error_code(const Record& answer) {
    if (op_of(answer) != 0) return std::nullopt;
    return uint_field(answer, 1);
}

}  // namespace velkarond::rendezvous
