/*
 * Gets a UDP port forwarded by a UPnP router. `find` searches the local network, fetches the
 * description of the router that answered and lets `gateway_in` pick the control address and
 * service from it; the resulting `Gateway` is then passed to `map` and `unmap`, which send SOAP
 * calls there. Every HTTP request goes through `exchange` on a connection of its own, and the
 * remaining functions build or read text. Nothing is kept between calls, so the caller holds the
 * `Gateway` and the port mapped before.
 */
#include "velkarond/environment/upnp.hpp"

// g++ 12 inlines Asio's coroutine frame allocation and release into some
// larger coroutines and then reports them as mismatched, which they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <charconv>

#include "encoding/text_unicode.hpp"
#include "link/carrier.hpp"
#include "platform/tcp.hpp"
#include "platform/timer.hpp"
#include "platform/udp.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::upnp {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace udp = velkaron_platform::udp;
namespace tcp = velkaron_platform::tcp;

// In order of preference: `gateway_in` looks through the whole description for one service before
// it tries the next, so version 2 wins even when it is listed after version 1.
constexpr std::string_view services[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// The casts matter: `std::isspace` is undefined for a negative `char`, and text from the network
// can hold such bytes.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The path is put into the request line as it stands, so a space, line break or other control
// character in it would break the line apart. An empty path fails too, as it has no leading slash.
bool plain_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    return std::none_of(path.begin(), path.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x21 || b == 0x7F;
    });
}

// Ports are left out on purpose: a router may serve its description and its control address on
// different ports.
bool same_ip(const SocketAddr& a, const SocketAddr& b) { return a.v6 == b.v6 && a.ip == b.ip; }

// An IPv4 address sits in the first four bytes of `ip`. The family has to agree as well, so an
// IPv4 address never equals an IPv6 one.
bool same_ip(const SocketAddr& a, const asio::ip::address& b) {
    if (b.is_v4()) {
        const auto bytes = b.to_v4().to_bytes();
        return !a.v6 && std::equal(bytes.begin(), bytes.end(), a.ip.begin());
    }
    const auto bytes = b.to_v6().to_bytes();
    return a.v6 && std::equal(bytes.begin(), bytes.end(), a.ip.begin());
}

// The masks cover whole ranges: 172.16 to 172.31 pass, since 31 & 0xF0 is 16, while 172.32 gives
// 32 and fails. For IPv6 they are fc00::/7 and fe80::/10.
bool private_or_link(const SocketAddr& a) {
    const auto& ip = a.ip;
    if (!a.v6)
        return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168) ||
               (ip[0] == 169 && ip[1] == 254);
    return (ip[0] & 0xFE) == 0xFC || (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80);
}

// Every pair of spaces made one, left to right.
std::string single_spaces(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Skipping the second space means it cannot start another pair, so three spaces become
        // two, not one.
        if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') {
            out += ' ';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

using Arguments = std::vector<std::pair<std::string, std::string>>;

// `soap` writes the arguments in this order. The empty remote host stands for any sender, and the
// lease is in seconds, with 0 asking for a permanent mapping.
Arguments add_arguments(std::uint16_t port, std::uint16_t internal_port, const asio::ip::address& client,
                        std::uint32_t lease) {
    Arguments out;
    out.emplace_back("NewRemoteHost", "");
    out.emplace_back("NewExternalPort", std::to_string(port));
    out.emplace_back("NewProtocol", "UDP");
    out.emplace_back("NewInternalPort", std::to_string(internal_port));
    out.emplace_back("NewInternalClient", client.to_string());
    out.emplace_back("NewEnabled", "1");
    out.emplace_back("NewPortMappingDescription", "Velkaron");
    out.emplace_back("NewLeaseDuration", std::to_string(lease));
    return out;
}

// Remote host, external port and protocol together name a mapping, so they must match what
// `add_arguments` sent.
Arguments delete_arguments(std::uint16_t external_port) {
    Arguments out;
    out.emplace_back("NewRemoteHost", "");
    out.emplace_back("NewExternalPort", std::to_string(external_port));
    out.emplace_back("NewProtocol", "UDP");
    return out;
}

}  // namespace

bool is_public(const asio::ip::address& address) { return outside::is_outside(address); }

// MX lets a router wait up to 2 seconds before it answers, which fits inside the 3 seconds `find`
// listens. The empty line at the end closes the request.
std::string search_request() {
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 2\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "\r\n";
}

std::optional<std::string> location(std::string_view answer) {
    std::size_t at = 0;
    while (at <= answer.size()) {
        std::size_t end = answer.find('\n', at);
        if (end == std::string_view::npos) end = answer.size();
        std::string_view line = answer.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            const auto name = trim(line.substr(0, colon));
            // The length test comes first because `std::equal` reads as many characters of the
            // literal as `name` has.
            if (name.size() == 8 && std::equal(name.begin(), name.end(), "location", [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                }))
                return std::string(trim(line.substr(colon + 1)));
        }
        if (end == answer.size()) break;
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::pair<SocketAddr, std::string>> split_url(std::string_view text) {
    if (text.size() < 7 || !text.starts_with("http://")) return std::nullopt;
    const std::string_view rest = text.substr(7);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::optional<SocketAddr> at;
    if (authority.find(':') == std::string_view::npos) {
        at = parse_socket_addr(std::string(authority) + ":80");
    } else {
        at = parse_socket_addr(authority);
    }
    if (!at || !plain_path(path)) return std::nullopt;
    return std::pair{*at, path};
}

// An answer may lead only to the very host that sent it, and only at a private or link-local
// address, so a datagram cannot point the hub at some other machine.
bool trusted_location(std::string_view address, const asio::ip::address& responder) {
    const auto split = split_url(address);
    return split && same_ip(split->first, responder) && private_or_link(split->first);
}

bool takes(std::string_view address, const asio::ip::address& responder,
           const std::optional<asio::ip::address>& expected) {
    if (!trusted_location(address, responder)) return false;
    if (!expected) return true;
    // The families are compared first because `to_v4` and `to_v6` throw on an address of the other
    // kind. Comparing IPv6 by its bytes leaves the scope id out.
    if (expected->is_v4() != responder.is_v4()) return false;
    return expected->is_v4() ? expected->to_v4() == responder.to_v4()
                             : expected->to_v6().to_bytes() == responder.to_v6().to_bytes();
}

// Finds the first opening tag spelled exactly so, without attributes or prefix, and the first
// closing tag after it. "<errorCode> 725 </errorCode>" gives "725"; an empty element gives an
// empty string, a missing tag none.
std::optional<std::string> tag(std::string_view text, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + open.size();
    const auto end = text.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim(text.substr(from, end - from)));
}

std::optional<Gateway> gateway_in(std::string_view description, std::string_view address) {
    const auto described = split_url(address);
    if (!described) return std::nullopt;
    SocketAddr base = described->first;
    if (const auto url_base = tag(description, "URLBase")) {
        // URLBase may move the control address to another port but not to another host; one that
        // does not fit is ignored and the description's own address stays.
        if (const auto split = split_url(*url_base); split && same_ip(split->first, base)) base = split->first;
    }
    std::optional<std::string_view> block;
    std::string_view chosen;
    for (const auto service : services) {
        std::size_t at = 0;
        while ((at = description.find("<service>", at)) != std::string_view::npos) {
            const auto end = description.find("</service>", at);
            // A block with no closing tag runs to the end of the text.
            const auto piece = description.substr(at, end == std::string_view::npos ? description.npos : end - at);
            if (tag(piece, "serviceType") == service) {
                block = piece;
                chosen = service;
                break;
            }
            // Steps over the nine characters of "<service>", without which the search would find
            // the same block forever.
            at += 9;
        }
        if (block) break;
    }
    if (!block) return std::nullopt;
    const auto control = tag(*block, "controlURL");
    if (!control) return std::nullopt;
    Gateway out;
    out.service = std::string(chosen);
    if (control->size() >= 7 && control->starts_with("http://")) {
        const auto split = split_url(*control);
        // A full control URL on another host rejects the gateway altogether, instead of falling
        // back to `base`.
        if (!split || !same_ip(split->first, base)) return std::nullopt;
        out.control = split->first;
        out.path = split->second;
    } else if (control->starts_with('/')) {
        out.control = base;
        out.path = *control;
    } else {
        out.control = base;
        // A relative path is taken from the root: "ctl/IPConn" becomes "/ctl/IPConn".
        out.path = "/" + *control;
    }
    // The two branches that copy the text directly have not been checked yet, and this path ends
    // up in the request line of `soap`.
    if (!plain_path(out.path)) return std::nullopt;
    return out;
}

// Values go in unescaped, so they must hold no markup; the callers here pass numbers, an address
// and fixed words. The body is built first because Content-Length needs its size. "Connection:
// close" asks the router to end the stream, which is how `exchange` knows the answer is complete.
std::string soap(const Gateway& gateway, std::string_view action,
                 const std::vector<std::pair<std::string, std::string>>& arguments) {
    std::string body = "<?xml version=\"1.0\"?>\r\n";
    body += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
    body += "<s:Body><u:";
    body += action;
    body += " xmlns:u=\"" + gateway.service + "\">";
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + value + "</" + name + ">";
    body += "</u:";
    body += action;
    body += "></s:Body></s:Envelope>";
    std::string head = "POST " + gateway.path + " HTTP/1.1\r\n";
    head += "Host: " + socket_addr_text(gateway.control) + "\r\n";
    head += "Content-Type: text/xml; charset=\"utf-8\"\r\n";
    head += "SOAPAction: \"" + gateway.service + "#" + std::string(action) + "\"\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head + body;
}

std::string description_request(const SocketAddr& at, std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + socket_addr_text(at) +
           "\r\nConnection: close\r\n\r\n";
}

// Reads the status from the second word, so "HTTP/1.1 200 OK" gives 200. Without an empty line the
// body stays empty and the status still counts.
std::expected<HttpAnswer, std::string> read_answer(std::string_view text) {
    // The second word separated by white space.
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    auto word = [&] {
        skip_space();
        const std::size_t s = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        return text.substr(s, i - s);
    };
    (void)word();
    std::string_view status = word();
    // `std::from_chars` does not accept a leading plus sign.
    if (status.starts_with('+')) status.remove_prefix(1);
    std::uint16_t code = 0;
    const auto [p, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
    // The whole word has to be a number that fits 16 bits: "200x" stops early and 70000 is out of
    // range, and both are refused.
    if (status.empty() || ec != std::errc{} || p != status.data() + status.size())
        return std::unexpected(std::string("not an HTTP answer"));
    HttpAnswer out;
    out.status = code;
    if (const auto blank = text.find("\r\n\r\n"); blank != std::string_view::npos)
        out.body = std::string(text.substr(blank + 4));
    return out;
}

// `request` is taken by value so that the coroutine owns the bytes it sends; `to` is a reference
// and must live until the exchange ends.
asio::awaitable<std::expected<HttpAnswer, std::string>> exchange(const SocketAddr& to, std::string request) {
    auto whole = [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
        auto stream = co_await tcp::Stream::connect(velkaron_link::carrier::tcp_endpoint(to));
        if (!stream) co_return std::unexpected(stream.error().message());
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
        if (auto e = co_await stream->write_all(bytes)) co_return std::unexpected(e.message());
        std::string kept;
        std::array<std::uint8_t, 16384> buf{};
        while (kept.size() < http_limit) {
            // Never asks for more than is left up to `http_limit`, so `kept` cannot grow past it.
            // An answer that reaches the limit is cut there and read as it is.
            const std::size_t room = std::min(buf.size(), http_limit - kept.size());
            auto n = co_await stream->read_some(std::span(buf.data(), room));
            if (!n) {
                // The end of the stream is the normal end of an answer; other errors fail the
                // exchange.
                if (n.error() == asio::error::eof) break;
                co_return std::unexpected(n.error().message());
            }
            kept.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        stream->close();
        co_return kept;
    };
    // The 3 seconds cover connecting, writing and reading together. The outer result says whether
    // time ran out, the inner one whether the connection failed.
    auto got = co_await velkaron_platform::timer::timeout(3s, whole());
    if (!got) co_return std::unexpected(std::string("the router did not answer"));
    if (!*got) co_return std::unexpected(got->error());
    const auto& raw = **got;
    const auto text = velkaron_encoding::text::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    co_return read_answer(text);
}

// A given `test_description` is used as the address and skips the search. With `expected`, only an
// answer from that router is taken.
asio::awaitable<std::expected<Gateway, std::string>> find(std::optional<std::string> test_description,
                                                          std::optional<asio::ip::address> expected) {
    std::optional<std::string> address = std::move(test_description);
    if (!address) {
        const auto ex = co_await asio::this_coro::executor;
        auto socket = udp::Socket::bind(ex, udp::Endpoint(asio::ip::address_v4::any(), 0));
        if (!socket) co_return std::unexpected(std::string("no UPnP router answered"));
        const auto search = search_request();
        const udp::Endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
        if (co_await (*socket)->send_to(std::span(reinterpret_cast<const std::uint8_t*>(search.data()), search.size()),
                                        group))
            co_return std::unexpected(std::string("no UPnP router answered"));
        // One deadline for the whole search: each wait gets only what is left, so a stream of
        // unrelated answers cannot prolong it.
        const auto until = Clock::now() + 3s;
        udp::RecvBatch batch(1, ssdp_buffer);
        bool done = false;
        while (!done) {
            const auto now = Clock::now();
            if (now >= until) break;
            auto got = co_await velkaron_platform::timer::timeout(until - now, (*socket)->receive_batch(batch));
            // Running out of time or a receive error ends the listening, but an address already
            // noted is still used.
            if (!got || !*got) break;
            for (std::size_t i = 0; i < **got && !done; ++i) {
                const auto text = velkaron_encoding::text::utf8_lossy(batch.data(i));
                const auto where = location(text);
                if (!where) continue;
                const auto from = batch.source(i).address();
                if (!trusted_location(*where, from)) continue;
                if (expected) {
                    if (!takes(*where, from, expected)) continue;
                    address = *where;
                    done = true;
                } else if (!address) {
                    // With no particular router expected, the first usable answer is kept and
                    // later ones do not replace it.
                    address = *where;
                }
            }
        }
        (*socket)->close();
        if (!address) co_return std::unexpected(std::string("no UPnP router answered"));
    }
    const auto split = split_url(*address);
    // An address from the search has already passed `split_url` inside `trusted_location`, so only
    // a given `test_description` can fail here.
    if (!split) co_return std::unexpected(std::string("the router's description has an address this cannot use"));
    const auto request = description_request(split->first, split->second);
    auto answer = co_await exchange(split->first, request);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status != 200)
        co_return std::unexpected("the router's description: HTTP " + std::to_string(answer->status));
    auto gateway = gateway_in(answer->body, *address);
    if (!gateway) co_return std::unexpected(std::string("the UPnP router maps no ports"));
    co_return *gateway;
}

// Asks until the router accepts a port, removes the previous mapping if the port changed, then
// asks for the outside address. Success needs both the mapping and a public address.
asio::awaitable<std::expected<portmap::Mapping, std::string>> map(
    const Gateway& gateway, const asio::ip::address& internal_client, std::uint16_t internal_port,
    std::uint16_t suggested, std::optional<std::uint16_t> previous, std::uint32_t lease_given) {
    // A renewal asks for the port it had, so the outside port stays the same where the router
    // allows it.
    std::uint16_t port = previous.value_or(suggested);
    std::uint32_t lease = lease_given;
    int conflicts = 0;
    for (;;) {
        const auto request = soap(gateway, "AddPortMapping", add_arguments(port, internal_port, internal_client, lease));
        auto answer = co_await exchange(gateway.control, request);
        if (!answer) co_return std::unexpected(answer.error());
        if (answer->status == 200) break;
        const std::string code = tag(answer->body, "errorCode").value_or("");
        // 725 means the router grants only permanent mappings, so the same port is asked for again
        // with lease 0. The test on `lease` lets this happen just once.
        if (code == "725" && lease != 0) {
            lease = 0;
            continue;
        }
        // 718 means the port is taken. The next one is tried, at most `conflicts_at_most` times,
        // so the loop ends; after 65535 comes 1024, which avoids port 0 and the low ports.
        if (code == "718" && conflicts < conflicts_at_most) {
            ++conflicts;
            port = port == 65535 ? 1024 : std::uint16_t(port + 1);
            continue;
        }
        // The code or the description may be missing, which leaves two spaces in a row; with both
        // missing the text ends in "(UPnP )".
        co_return std::unexpected(single_spaces("the router said no (UPnP " + code + " " +
                                                tag(answer->body, "errorDescription").value_or("") + ")"));
    }
    // Done only after the new mapping is accepted, so a refused request leaves the old one in
    // place.
    if (previous && *previous != port) co_await unmap(gateway, *previous);
    const auto ask_address = soap(gateway, "GetExternalIPAddress", {});
    auto external = co_await exchange(gateway.control, ask_address);
    if (!external) co_return std::unexpected(external.error());
    if (external->status == 200) {
        if (const auto text = tag(external->body, "NewExternalIPAddress")) {
            std::error_code ec;
            const auto ip = asio::ip::make_address(*text, ec);
            if (!ec) {
                // A router whose own address is not public sits behind another one, and a port
                // opened on it cannot be reached from outside.
                if (!outside::is_outside(ip))
                    co_return std::unexpected("the router is behind another one (its address is " + ip.to_string() + ")");
                portmap::Mapping m;
                m.external = velkaron_link::carrier::socket_addr(udp::Endpoint(ip, port));
                // For a permanent mapping the lifetime is the lease first asked for, not 0: asked
                // with 7200 and granted with 0, it reports 7200.
                m.lifetime = lease != 0 ? lease : lease_given;
                m.internal_port = internal_port;
                m.protocol = portmap::Protocol::Upnp;
                co_return m;
            }
        }
    }
    co_return std::unexpected(std::string("the router mapped the port but did not say its own address"));
}

// The answer is ignored, so the caller does not learn of a failure; the wait is bounded by the
// time limit in `exchange`.
asio::awaitable<void> unmap(const Gateway& gateway, std::uint16_t external_port) {
    const auto request = soap(gateway, "DeletePortMapping", delete_arguments(external_port));
    (void)co_await exchange(gateway.control, request);
}

}  // namespace velkarond::upnp
