/*
 * Builds and reads the DNS datagrams that announce a service and ask for it. Reading starts at
 * parse_message, which keeps each record's data only as an offset and a length into the datagram,
 * so parse_response goes back to the same bytes for names, ports and addresses. Names come out of
 * read_name in lower case and the wanted service is lowered to match, which lets plain string
 * comparison do. Writing appends to one buffer, header first, with each name spelled out in full.
 */
#include "contact/mdns.hpp"

#include <algorithm>
#include <unordered_set>

#include "contact/text.hpp"

namespace velkaron_contact::mdns {

namespace {

// Checks no bounds: the caller must already know that at + 1 lies inside the message.
std::uint16_t u16(Bytes m, std::size_t at) {
    return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// The id and the last two counts stay 0. The six fields make the 12 bytes that parse_message steps
// over before the first question.
void header(std::vector<std::uint8_t>& out, std::uint16_t flags, std::uint16_t questions,
            std::uint16_t answers) {
    put16(out, 0);
    put16(out, flags);
    put16(out, questions);
    put16(out, answers);
    put16(out, 0);
    put16(out, 0);
}

// Orders record indices by owner; also compares an index with a name.
struct Less {
    const std::vector<Rr>& records;
    // equal_range compares both ways round, index with name and name with index, hence the two
    // overloads.
    bool operator()(std::size_t a, const std::string& b) const { return records[a].owner < b; }
    bool operator()(const std::string& a, std::size_t b) const { return a < records[b].owner; }
};

std::string full_service(std::string_view service) {
    return text::ascii_lower(service) + ".local";
}

}  // namespace

// A pointer moves `at` instead of recursing. The loop must end: each pass takes a pointer, of
// which 16 are allowed, or adds at least 2 to `wire`, which stops at 255.
std::optional<Name> read_name(Bytes msg, std::size_t offset) {
    Name name;
    name.text.reserve(64);
    std::optional<std::size_t> end;
    std::size_t pointers = 0;
    std::size_t wire = 1;  // the final zero byte
    std::size_t at = offset;
    for (;;) {
        if (at >= msg.size()) return std::nullopt;
        const std::uint8_t len = msg[at];
        if ((len & 0xC0) == 0xC0) {
            if (at + 1 >= msg.size()) return std::nullopt;
            if (++pointers > max_pointers) return std::nullopt;
            // Only the first pointer sets the end, since the caller goes on right after it
            // wherever the rest of the name lies. With a first pointer at 45, next is 47.
            if (!end) end = at + 2;
            // The low 14 bits are an offset from the start of the message: 0xC0 0x0C gives 0 * 256
            // + 12, the first byte after the header.
            at = static_cast<std::size_t>(len & 0x3F) * 256 + msg[at + 1];
            continue;
        }
        if (len == 0) {
            name.next = end ? *end : at + 1;
            return name;
        }
        // Counts the length byte too: "ab.local" comes to 1 + 3 + 6 = 10.
        wire += 1 + len;
        if (wire > max_name_wire) return std::nullopt;
        if (at + 1 + len > msg.size()) return std::nullopt;
        const auto label = msg.subspan(at + 1, len);
        if (!name.text.empty()) name.text.push_back('.');
        // ASCII labels are lowered in place; others may hold bytes that are not valid UTF-8 and
        // take the slower lossy path.
        bool ascii = true;
        for (auto b : label) ascii &= b < 0x80;
        if (ascii) {
            const std::size_t from = name.text.size();
            name.text.append(reinterpret_cast<const char*>(label.data()), label.size());
            for (std::size_t i = from; i < name.text.size(); ++i) {
                char& c = name.text[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        } else {
            name.text += text::ascii_lower(text::utf8_lossy(label));
        }
        at += 1 + len;
    }
}

// All or nothing: one unreadable name, or one record running past the end, discards the whole
// message.
std::optional<Message> parse_message(Bytes msg) {
    if (msg.size() < 12) return std::nullopt;
    Message m;
    m.response = (msg[2] & 0x80) != 0;
    const std::size_t questions = u16(msg, 4);
    // Answer, authority and additional records become one list, because a responder may put the
    // SRV, TXT and A records in the additional section.
    const std::size_t records = std::size_t{u16(msg, 6)} + u16(msg, 8) + u16(msg, 10);
    std::size_t at = 12;
    // A question takes at least 5 bytes, one of name and four of type and class, so an overstated
    // count cannot reserve more than the datagram could hold.
    m.questions.reserve(std::min<std::size_t>(questions, msg.size() / 5));
    for (std::size_t i = 0; i < questions; ++i) {
        auto name = read_name(msg, at);
        if (!name) return std::nullopt;
        at = name->next + 4;
        m.questions.push_back(std::move(name->text));
    }
    // Each record takes at least 11 bytes, so a count beyond that is a lie.
    m.records.reserve(std::min<std::size_t>(records, msg.size() / 11));
    for (std::size_t i = 0; i < records; ++i) {
        auto name = read_name(msg, at);
        if (!name) return std::nullopt;
        at = name->next;
        // The fixed part is type, class, TTL and data length, 2 + 2 + 4 + 2 bytes; class and TTL
        // are passed over.
        if (at + 10 > msg.size()) return std::nullopt;
        Rr rr;
        rr.owner = std::move(name->text);
        rr.type = u16(msg, at);
        rr.data_len = u16(msg, at + 8);
        rr.data_offset = at + 10;
        // parse_response relies on this check when it takes views of the data without testing the
        // range again.
        if (rr.data_offset + rr.data_len > msg.size()) return std::nullopt;
        at = rr.data_offset + rr.data_len;
        m.records.push_back(std::move(rr));
    }
    return m;
}

// "a..b." is written as 1 'a' 1 'b' 0: the empty pieces vanish, because a zero length byte would
// end the name early.
void write_name(std::vector<std::uint8_t>& out, std::string_view name) {
    while (!name.empty()) {
        const auto dot = name.find('.');
        auto piece = name.substr(0, dot);
        if (!piece.empty()) {
            // The top two bits of a length byte mark a pointer, so 63 is the longest length a
            // label can state. A longer piece is cut, not refused.
            if (piece.size() > 63) piece = piece.substr(0, 63);
            out.push_back(static_cast<std::uint8_t>(piece.size()));
            out.insert(out.end(), piece.begin(), piece.end());
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
}

// The length goes out before the data, so callers finish the data in a buffer of their own first.
void write_rr(std::vector<std::uint8_t>& out, std::string_view owner, std::uint16_t type,
              std::uint16_t klass, Bytes data) {
    write_name(out, owner);
    put16(out, type);
    put16(out, klass);
    put32(out, ttl);
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

std::vector<std::uint8_t> build_query(std::string_view service) {
    std::vector<std::uint8_t> out;
    header(out, 0x0000, 1, 0);
    write_name(out, std::string(service) + ".local");
    put16(out, type_ptr);
    put16(out, 0x0001);
    return out;
}

// The records form a chain that parse_response follows: PTR from service to instance, SRV and TXT
// under the instance, A records under the host.
std::vector<std::uint8_t> build_announcement(const ServiceInfo& info) {
    std::vector<std::uint8_t> out;
    out.reserve(512);
    // 0x8400 marks an authoritative response. The count must equal the records written below: two
    // addresses make 5.
    header(out, 0x8400, 0, static_cast<std::uint16_t>(3 + info.addresses.size()));
    const std::string service = info.service + ".local";
    const std::string instance = info.instance + "." + service;
    const std::string host = info.host + ".local";
    std::vector<std::uint8_t> data;
    write_name(data, instance);
    // Other devices hold PTRs for the same service, so this one leaves the cache-flush bit 0x8000
    // clear; the records after it belong to this instance or host and set it.
    write_rr(out, service, type_ptr, 0x0001, data);

    // Priority and weight stay 0, the port fills bytes 4 and 5, and the target name starts at byte
    // 6.
    data.assign(6, 0);
    data[4] = static_cast<std::uint8_t>(info.port >> 8);
    data[5] = static_cast<std::uint8_t>(info.port);
    write_name(data, host);
    write_rr(out, instance, type_srv, 0x8001, data);

    data.clear();
    for (const auto& s : info.txt) {
        const std::size_t n = std::min<std::size_t>(s.size(), 255);
        data.push_back(static_cast<std::uint8_t>(n));
        data.insert(data.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // TXT data may not be empty, so a lone zero length stands for no strings; parse_response skips
    // it.
    if (info.txt.empty()) data.push_back(0);
    write_rr(out, instance, type_txt, 0x8001, data);

    for (const auto& a : info.addresses) {
        const auto b = a.to_bytes();
        write_rr(out, host, type_a, 0x8001, b);
    }
    return out;
}

bool is_query_for(Bytes datagram, std::string_view service) {
    const auto m = parse_message(datagram);
    // Announcements reach the same group, and the response bit keeps them from being taken for
    // queries.
    if (!m || m->response) return false;
    const std::string want = full_service(service);
    for (const auto& q : m->questions) {
        if (q == want) return true;
    }
    return false;
}

// An instance without a usable SRV is left out, since it has no port; one without an A record for
// its target gets the sender's address. A malformed message or a query gives an empty list.
std::vector<Found> parse_response(Bytes msg, const asio::ip::address& sender,
                                  std::string_view service) {
    std::vector<Found> found;
    const auto m = parse_message(msg);
    if (!m || !m->response) return found;
    const std::string want = full_service(service);
    const std::string suffix = "." + want;
    // Records by owner, each owner's in message order: one lookup per
    // instance instead of a pass over every record.
    std::vector<std::size_t> owned;
    for (std::size_t i = 0; i < m->records.size(); ++i) {
        const auto t = m->records[i].type;
        if (t == type_srv || t == type_txt || t == type_a) owned.push_back(i);
    }
    // The sort must be stable: below, the last SRV of an owner wins, while for A records the first
    // does.
    std::stable_sort(owned.begin(), owned.end(), [&](std::size_t a, std::size_t b) {
        return m->records[a].owner < m->records[b].owner;
    });
    const auto records_of = [&](const std::string& owner) {
        return std::equal_range(owned.begin(), owned.end(), owner,
                                Less{m->records});
    };
    // Catches one instance named by different bytes, such as once in full and once through a
    // pointer.
    std::unordered_set<std::string> handled;
    // The data bytes of PTRs already handled whose name lies within them: the
    // same bytes name the same instance, so a repeat is skipped unread.
    std::unordered_set<std::string_view> handled_data;
    for (const auto& ptr : m->records) {
        if (ptr.type != type_ptr || ptr.owner != want) continue;
        if (found.size() >= max_instances) break;
        const std::string_view raw(reinterpret_cast<const char*>(msg.data() + ptr.data_offset),
                                   ptr.data_len);
        if (handled_data.contains(raw)) continue;
        auto full = read_name(msg, ptr.data_offset);
        if (!full) continue;
        // Pointers hold offsets from the message start, so equal data bytes give equal names. A
        // name that runs on past its data depends on bytes outside this view and is not
        // remembered.
        if (full->next <= ptr.data_offset + ptr.data_len) handled_data.insert(raw);
        if (!handled.insert(full->text).second) continue;

        std::optional<std::uint16_t> port;
        std::optional<std::string> target;
        std::vector<std::string> txt;
        const auto [first, last] = records_of(full->text);
        for (auto it = first; it != last; ++it) {
            const auto& rr = m->records[*it];
            // Seven bytes are priority, weight and port plus at least one byte of target.
            if (rr.type == type_srv && rr.data_len >= 7) {
                port = u16(msg, rr.data_offset + 4);
                // The target is read within the whole message (names may point anywhere).
                auto host = read_name(msg, rr.data_offset + 6);
                // An unreadable target also clears one from an earlier SRV, while the port just
                // read stands.
                target = host ? std::optional(std::move(host->text)) : std::nullopt;
            } else if (rr.type == type_txt) {
                const auto data = msg.subspan(rr.data_offset, rr.data_len);
                std::size_t at = 0;
                while (at < data.size()) {
                    const std::size_t n = data[at];
                    if (n == 0) {
                        ++at;
                        continue;
                    }
                    // A string longer than what is left ends the reading but keeps those before
                    // it: 3 'a' 'b' 'c' 5 'x' yields just "abc".
                    if (at + 1 + n > data.size()) break;
                    txt.push_back(text::utf8_lossy(data.subspan(at + 1, n)));
                    at += 1 + n;
                }
            }
        }
        if (!port) continue;
        asio::ip::address address = sender;
        if (target) {
            const auto [a_first, a_last] = records_of(*target);
            for (auto it = a_first; it != a_last; ++it) {
                const auto& rr = m->records[*it];
                if (rr.type == type_a && rr.data_len == 4) {
                    asio::ip::address_v4::bytes_type b;
                    std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(rr.data_offset), 4,
                                b.begin());
                    address = asio::ip::address_v4(b);
                    break;
                }
            }
        }
        Found f;
        // With "._x._udp.local" as suffix, "den._x._udp.local" becomes "den". A PTR may name
        // something outside the service, which then keeps its full name.
        f.instance = full->text.ends_with(suffix)
                         ? full->text.substr(0, full->text.size() - suffix.size())
                         : full->text;
        f.txt = std::move(txt);
        f.address = asio::ip::udp::endpoint(address, *port);
        f.sender = sender;
        found.push_back(std::move(f));
    }
    return found;
}

}  // namespace velkaron_contact::mdns
