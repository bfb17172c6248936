/*
 * Asks the router to open a UDP port and reports the mapping, or a text that says why there is
 * none. ask_router() finds the gateway, connects a socket to it and tries PCP, then NAT-PMP, then
 * UPnP: silence or an unsupported version moves on to the next, a refusal ends the pass. The
 * functions that build and read messages are pure, and a reader returns no value for a datagram
 * that is not its answer, which tells ask() to go on listening. With no gateway known, UPnP alone
 * is tried.
 */
#include "velkarond/environment/portmap.hpp"

// g++ 12 inlines Asio's coroutine frame allocation and release into some
// larger coroutines and then reports them as mismatched, which they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "crypto/derive.hpp"
#include "link/carrier.hpp"
#include "platform/timer.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/environment/upnp.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::portmap {

namespace {

using namespace std::chrono_literals;
namespace udp = velkaron_platform::udp;

// High byte first, the order both protocols use on the wire: 0x1234 goes out as 12 34.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}
// Checks no bounds: the readers test the size of the datagram before they call this. The bytes 1F
// 90 read as 8080.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}
// The high bytes are widened before the shift, because a byte promotes to int and a value of 0x80
// or more shifted by 24 does not fit in one.
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The client address as PCP writes it: IPv4 as the IPv4-mapped address.
void put_address(Bytes& out, const SocketAddr& a) {
    // Both families fill 16 bytes, so the fields that follow the address in a request sit at fixed
    // offsets.
    if (a.v6) {
        out.insert(out.end(), a.ip.begin(), a.ip.end());
        return;
    }
    out.insert(out.end(), 10, 0);
    out.push_back(0xFF);
    out.push_back(0xFF);
    out.insert(out.end(), a.ip.begin(), a.ip.begin() + 4);
}

const char* no_ports = "the router does not give ports (no answer to PCP, NAT-PMP or UPnP)";

// For IPv4 the whole 127 block counts, for IPv6 the single address ::1.
bool is_loopback(const SocketAddr& a) {
    if (!a.v6) return a.ip[0] == 127;
    static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.ip == one;
}

// The scope goes along for IPv6, since a link-local address means nothing without its interface.
asio::ip::address ip_of(const SocketAddr& a) {
    if (!a.v6) return asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
    asio::ip::address_v6::bytes_type b{};
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return asio::ip::address_v6(b, a.scope);
}

// Step 7 and the UPnP-only leg: find the router, then map.
asio::awaitable<Outcome> by_upnp(const environment::Surroundings& around,
                                 std::optional<asio::ip::address> expected, const SocketAddr& client,
                                 std::optional<std::uint16_t> previous_upnp, std::uint16_t internal_port,
                                 std::uint16_t suggested, const char* no_router) {
    const auto description = around.env.text("VELKARON_TEST_UPNP");
    auto found = co_await upnp::find(description, expected);
    if (!found) {
        // Matches the beginning of the error text from upnp::find, so new wording there would let
        // that text through in place of the caller's no_router message. Other errors pass on
        // unchanged.
        if (found.error().starts_with("no UPnP router")) co_return Failed{no_router};
        co_return Failed{found.error()};
    }
    auto mapped = co_await upnp::map(*found, ip_of(client), internal_port, suggested, previous_upnp,
                                     lifetime_asked);
    if (!mapped) co_return Failed{mapped.error()};
    co_return *mapped;
}

}  // namespace

// ---- messages ----

Bytes pcp_request(const SocketAddr& client, std::uint16_t internal_port, std::uint16_t suggested,
                  std::uint32_t lifetime, const Nonce& nonce) {
    // Offsets in the finished message: lifetime at 4, client address at 8, nonce at 24, protocol
    // at 36, internal port at 40, suggested port at 42, suggested address at 44, 60 bytes in all.
    // pcp_answer() relies on the same places for what the router echoes, so the two must agree.
    Bytes out;
    out.reserve(60);
    out.push_back(2);
    out.push_back(1);
    put16(out, 0);
    put32(out, lifetime);
    put_address(out, client);
    out.insert(out.end(), nonce.begin(), nonce.end());
    // 17 is the protocol number of UDP; the mapping does not cover TCP.
    out.push_back(17);
    out.insert(out.end(), 3, 0);
    put16(out, internal_port);
    put16(out, suggested);
    // The suggested external address is the all-zero IPv4 address in mapped form, which leaves the
    // choice to the router.
    out.insert(out.end(), 10, 0);
    out.push_back(0xFF);
    out.push_back(0xFF);
    out.insert(out.end(), 4, 0);
    return out;
}

std::optional<Answer> pcp_answer(std::span<const std::uint8_t> b, std::uint16_t internal_port,
                                 const Nonce& nonce) {
    // No value means "not an answer to this request", and ask() then keeps listening. It is not a
    // failure.
    if (b.size() < 4) return std::nullopt;
    // A router that speaks only NAT-PMP answers with version 0, and such a reply can be shorter
    // than 24 bytes, so this test has to come before the size check below. Unsupported sends
    // ask_router() on to NAT-PMP.
    if (b[0] == 0) return Unsupported{};
    // 0x81 is opcode 1 with the response bit set, so a request that comes back unchanged is not
    // taken for an answer.
    if (b.size() < 24 || b[1] != 0x81) return std::nullopt;
    // Result 1 is an unsupported version and leaves the other protocols open. Any other code but 0
    // is a refusal, which ends the pass.
    if (b[3] == 1) return Unsupported{};
    if (b[3] != 0) return Refused{b[3]};
    // The size is tested first, which keeps the reads after it in bounds. Nonce, protocol and
    // internal port must all match the request, or the answer belongs to some other mapping.
    if (b.size() < 60 || !std::equal(nonce.begin(), nonce.end(), b.begin() + 24) || b[36] != 17 ||
        get16(b, 40) != internal_port)
        return std::nullopt;
    Mapped m;
    // The lifetime the router grants, which need not be the one asked for.
    m.lifetime = get32(b, 4);
    // unmapped() fills in the address only, so the port is set after it.
    m.external = unmapped(b.subspan<44, 16>());
    m.external.port = get16(b, 42);
    m.internal_port = internal_port;
    return m;
}

Bytes natpmp_address_request() { return {0, 0}; }

// Opcode 128 answers request 0. The result code is read once 8 bytes are there, and 12 are
// demanded only for the address, so a short refusal is still understood.
std::optional<Address> natpmp_address(std::span<const std::uint8_t> b) {
    if (b.size() < 8 || b[0] != 0 || b[1] != 128) return std::nullopt;
    if (const auto code = get16(b, 2); code != 0) return Refused{code};
    if (b.size() < 12) return std::nullopt;
    return Ipv4{b[8], b[9], b[10], b[11]};
}

// Opcode 1 asks for a UDP port. The message is 12 bytes: 4 of header, the two ports at 4 and 6,
// the lifetime at 8.
Bytes natpmp_map_request(std::uint16_t internal_port, std::uint16_t suggested, std::uint32_t lifetime) {
    Bytes out{0, 1, 0, 0};
    put16(out, internal_port);
    put16(out, suggested);
    put32(out, lifetime);
    return out;
}

// Opcode 129 answers opcode 1. The external port is the router's choice and may differ from the
// suggested one. The reply carries no address, so ask_router() joins the port to the one from
// natpmp_address().
std::optional<NatMapping> natpmp_mapping(std::span<const std::uint8_t> b, std::uint16_t internal_port) {
    if (b.size() < 8 || b[0] != 0 || b[1] != 129) return std::nullopt;
    if (const auto code = get16(b, 2); code != 0) return Refused{code};
    if (b.size() < 16 || get16(b, 8) != internal_port) return std::nullopt;
    return NatMapped{get16(b, 10), get32(b, 12)};
}

// Result 2 means "not authorized" in PCP and in NAT-PMP alike, so one text serves both. Other
// codes are shown as they are, for example "the router said no (PCP result 8)".
std::string refused(std::string_view protocol, std::uint32_t code) {
    if (code == 2)
        return "your router doesn't let apps open ports: set up a forward by hand, or turn on PCP/UPnP in the router";
    return "the router said no (" + std::string(protocol) + " result " + std::to_string(code) + ")";
}

// Derived and not random, so the same key and port give the same nonce after a restart. A PCP
// router renews a mapping only for the nonce that made it; a change to the label or to the byte
// order of the port would cut this device off from its existing mappings until they expire.
Nonce nonce_for(std::span<const std::uint8_t, 32> key, std::uint16_t internal_port) {
    static constexpr std::string_view label = "velkaron pcp nonce";
    const std::array<std::uint8_t, 2> port{std::uint8_t(internal_port >> 8), std::uint8_t(internal_port)};
    const auto digest = velkaron_crypto::derive::keyed_hash_parts(
        key, {std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), port});
    Nonce out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

// The inverse of put_address(): ten zero bytes and FF FF in front mean IPv4 in the last four. Port
// and scope keep their defaults, so the caller sets the port.
SocketAddr unmapped(std::span<const std::uint8_t, 16> b) {
    SocketAddr out;
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                        b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) {
        std::copy_n(b.begin() + 12, 4, out.ip.begin());
    } else {
        out.v6 = true;
        std::copy(b.begin(), b.end(), out.ip.begin());
    }
    return out;
}

// Reads the text of a routing table laid out as Linux gives it in /proc/net/route: a heading line,
// then rows with the destination in the second column and the gateway in the third. The first
// usable default route wins.
std::optional<Ipv4> default_gateway(std::string_view text) {
    bool first = true;
    std::size_t at = 0;
    // at may equal the size when the text ends in a newline; that last round sees an empty line
    // and stops at the break.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            if (end == text.size()) break;
            continue;
        }
        // Columns are split at runs of white space, so their widths do not matter.
        std::vector<std::string_view> w;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            const std::size_t s = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > s) w.push_back(line.substr(s, i - s));
        }
        // A destination of all zeros marks the default route; rows with fewer than three columns
        // are skipped.
        if (w.size() >= 3 && w[1] == "00000000") {
            std::string_view g = w[2];
            if (g.starts_with('+')) g.remove_prefix(1);
            std::uint32_t v = 0;
            const auto [p, ec] = std::from_chars(g.data(), g.data() + g.size(), v, 16);
            // The hex number holds the first octet in its low byte: 0101A8C0 gives C0, A8, 01, 01,
            // which is 192.168.1.1. A value of 0 is a route without a gateway, so the search goes
            // on to the next row.
            if (!g.empty() && ec == std::errc{} && p == g.data() + g.size() && v != 0)
                return Ipv4{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        }
        if (end == text.size()) break;
    }
    return std::nullopt;
}

// ---- the gateway ----

bool test_gateway_mistyped(const Env& env) {
    // Tells a bad override from the word "none". gateway() returns no value for both, so
    // ask_router() asks here first; otherwise a typing error would start a UPnP search.
    if (!env.is_set("VELKARON_TEST_GATEWAY")) return false;
    const auto text = env.text("VELKARON_TEST_GATEWAY");
    if (!text) return true;
    return *text != "none" && !parse_socket_addr(*text);
}

// A set override decides alone, even when it yields no gateway, and brings its own port. The
// gateway found on the system gets router_port.
std::optional<SocketAddr> gateway(const Env& env) {
    if (env.is_set("VELKARON_TEST_GATEWAY")) {
        const auto text = env.text("VELKARON_TEST_GATEWAY");
        if (!text || *text == "none") return std::nullopt;
        return parse_socket_addr(*text);
    }
    const auto ip = networks::gateway_ip();
    if (!ip) return std::nullopt;
    return SocketAddr::v4((*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3], router_port);
}

// ---- the exchange ----

template <class R>
asio::awaitable<std::variant<R, Silence>> ask(udp::Socket& socket, const SocketAddr& to,
                                              std::span<const std::uint8_t> request, const Reader<R>& read,
                                              std::chrono::milliseconds first_wait) {
    using Clock = std::chrono::steady_clock;
    const auto target = velkaron_link::carrier::udp_endpoint(to);
    udp::RecvBatch batch(1, answer_buffer);
    auto wait = std::chrono::duration_cast<Clock::duration>(first_wait);
    // Four sends, each with twice the wait of the one before: a first_wait of 250 ms gives 250,
    // 500, 1000 and 2000 ms, so 3.75 seconds pass before Silence. The result of a send is ignored,
    // since a lost one is made good by the next try.
    for (int tries = 0; tries < 4; ++tries, wait *= 2) {
        (void)socket.try_send_to(request, target);
        // Fixed once for each try, so datagrams that are not the answer cannot stretch the wait.
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            const auto remaining = deadline - now;
            auto got = co_await velkaron_platform::timer::timeout(remaining, socket.receive_batch(batch));
            if (!got) break;  // the wait ran out
            // A receive error, such as a refusal reported by ICMP, does not end the try. The pause
            // keeps the loop from spinning on an error that repeats, and the minimum keeps it
            // within the deadline.
            if (!*got) {
                co_await velkaron_platform::timer::sleep(std::min<Clock::duration>(remaining, 50ms));
                continue;
            }
            for (std::size_t i = 0; i < **got; ++i) {
                // A late reply to an earlier send is taken as well, because each try sends the
                // same request.
                if (auto answer = read(batch.data(i))) co_return std::move(*answer);
            }
        }
    }
    co_return Silence{};
}

// The body of ask() is in this source file, so other files can link only the types instantiated
// here; a new answer type needs a line of its own.
template asio::awaitable<std::variant<Answer, Silence>> ask<Answer>(udp::Socket&, const SocketAddr&,
                                                                    std::span<const std::uint8_t>,
                                                                    const Reader<Answer>&, std::chrono::milliseconds);
template asio::awaitable<std::variant<Address, Silence>> ask<Address>(udp::Socket&, const SocketAddr&,
                                                                      std::span<const std::uint8_t>,
                                                                      const Reader<Address>&, std::chrono::milliseconds);
template asio::awaitable<std::variant<NatMapping, Silence>> ask<NatMapping>(
    udp::Socket&, const SocketAddr&, std::span<const std::uint8_t>, const Reader<NatMapping>&,
    std::chrono::milliseconds);

asio::awaitable<std::expected<Connected, std::string>> connect_to(const SocketAddr& to) {
    const auto ex = co_await asio::this_coro::executor;
    // The wildcard address has to be of the same family as the target, or the connect below fails.
    // Port 0 lets the system choose one.
    const udp::Endpoint any(to.v6 ? asio::ip::address(asio::ip::address_v6::any())
                                  : asio::ip::address(asio::ip::address_v4::any()),
                            0);
    auto socket = udp::Socket::bind(ex, any);
    if (!socket) co_return std::unexpected(socket.error().message());
    const auto target = velkaron_link::carrier::udp_endpoint(to);
    // Connecting a UDP socket sends nothing. It makes the kernel choose the route and the source
    // address, which getsockname() then reads, and it limits what the socket receives to datagrams
    // from this target.
    if (::connect((*socket)->native_handle(), target.data(), static_cast<socklen_t>(target.size())) != 0)
        co_return std::unexpected(std::error_code(errno, std::system_category()).message());
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname((*socket)->native_handle(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        co_return std::unexpected(std::error_code(errno, std::system_category()).message());
    udp::Endpoint local_endpoint;
    std::memcpy(local_endpoint.data(), &local, std::min<std::size_t>(len, sizeof local));
    local_endpoint.resize(len);
    co_return Connected{std::move(*socket), velkaron_link::carrier::socket_addr(local_endpoint)};
}

// ---- the asking pass ----

asio::awaitable<Outcome> ask_router(const environment::Surroundings& around,
                                    std::optional<std::uint16_t> previous_upnp,
                                    std::uint16_t internal_port, std::uint16_t suggested,
                                    const Nonce& nonce) {
    if (test_gateway_mistyped(around.env)) co_return Skipped{};
    const auto to = gateway(around.env);
    if (!to) {
        // No gateway: the client address is the one toward the search group.
        auto toward = co_await connect_to(SocketAddr::v4(239, 255, 255, 250, 1900));
        if (!toward) co_return Failed{toward.error()};
        const SocketAddr client = toward->local;
        // Only the local address was wanted, and by_upnp() gets it as a copy.
        toward->socket->close();
        auto found = co_await by_upnp(around, std::nullopt, client, previous_upnp, internal_port, suggested,
                                      "the router does not give ports by UPnP, and this system does not say which is the gateway");
        co_return found;
    }
    auto connected = co_await connect_to(*to);
    if (!connected) co_return Failed{connected.error()};
    auto& socket = *connected->socket;
    const SocketAddr client = connected->local;

    // The client address must be the one this socket sends from, since a PCP router compares it
    // with the source of the packet and refuses a mismatch. The request stays in a named variable
    // because ask() holds only a span of it.
    const auto pcp = pcp_request(client, internal_port, suggested, lifetime_asked, nonce);
    // Readers named: g++ 12 destroys a temporary inside a co_await twice.
    const Reader<Answer> read_pcp = [&](std::span<const std::uint8_t> b) { return pcp_answer(b, internal_port, nonce); };
    auto first = co_await ask<Answer>(socket, *to, pcp, read_pcp);
    if (auto* answer = std::get_if<Answer>(&first)) {
        if (auto* m = std::get_if<Mapped>(answer)) {
            socket.close();
            co_return Mapping{m->external, m->lifetime, internal_port, Protocol::Pcp};
        }
        // A router that says no is not asked again by another protocol. Unsupported and Silence
        // match neither branch and fall through to NAT-PMP.
        if (auto* r = std::get_if<Refused>(answer)) {
            socket.close();
            co_return Failed{refused("PCP", r->code)};
        }
    }

    // NAT-PMP takes two exchanges. The address request comes first and also shows whether the
    // router speaks the protocol at all; silence here leads on to UPnP.
    const auto address_request = natpmp_address_request();
    const Reader<Address> read_address = natpmp_address;
    auto address = co_await ask<Address>(socket, *to, address_request, read_address);
    if (auto* a = std::get_if<Address>(&address)) {
        if (auto* r = std::get_if<Refused>(a)) {
            socket.close();
            co_return Failed{refused("NAT-PMP", r->code)};
        }
        const Ipv4 external = std::get<Ipv4>(*a);
        const auto map_request = natpmp_map_request(internal_port, suggested, lifetime_asked);
        const Reader<NatMapping> read_mapping = [&](std::span<const std::uint8_t> b) {
            return natpmp_mapping(b, internal_port);
        };
        auto mapping = co_await ask<NatMapping>(socket, *to, map_request, read_mapping);
        // The result no longer needs the socket, so one close covers each of the returns below.
        socket.close();
        auto* got = std::get_if<NatMapping>(&mapping);
        // The router has shown that it speaks NAT-PMP, so a failure from here on is final and UPnP
        // is not tried.
        if (!got) co_return Failed{"the router gave its address but no port"};
        if (auto* r = std::get_if<Refused>(got)) co_return Failed{refused("NAT-PMP", r->code)};
        const auto& m = std::get<NatMapped>(*got);
        co_return Mapping{SocketAddr::v4(external[0], external[1], external[2], external[3], m.external_port),
                          m.lifetime, internal_port, Protocol::NatPmp};
    }
    socket.close();

    // With a gateway on a loopback address, UPnP is tried only if VELKARON_TEST_UPNP is set;
    // without it the pass ends here and no search goes out to the network.
    if (!around.env.is_set("VELKARON_TEST_UPNP") && is_loopback(*to)) co_return Failed{no_ports};
    // Passes the gateway's address as the router to expect, unlike the leg without a gateway,
    // which has none to give.
    auto found = co_await by_upnp(around, ip_of(*to), client, previous_upnp, internal_port, suggested, no_ports);
    co_return found;
}

}  // namespace velkarond::portmap
