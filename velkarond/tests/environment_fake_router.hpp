/*
 * Plays a home router for tests with coroutine loops on the caller's runtime: one for UDP
 * datagrams, one for HTTP connections and, when asked for, one for SSDP searches. Tests install
 * scripts while the loops run; a request is logged and the current script copied under one mutex,
 * then the script runs with the mutex released. The loops share ownership of the sockets, scripts
 * and logs, and leave once their sockets are closed. The free functions at the end build the
 * binary and XML answers a script returns and tell the kinds of UDP request apart.
 */
#pragma once
// A scriptable router of the tests' own: PCP and NAT-PMP on a UDP socket,
// SSDP on its multicast group, and the description and SOAP actions over
// HTTP, each answering what the test says and logging what it receives. It
// listens on loopback unless told an address, which tests give only inside
// a network namespace of their own.


#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/tcp.hpp"
#include "platform/timer.hpp"
#include "platform/udp.hpp"

namespace {

using RouterBytes = std::vector<std::uint8_t>;

// A script runs on the runtime's threads, not on the test's, so whatever it captures must outlive
// the serving tasks and bear use from another thread.
class FakeRouter {
  public:
    // Answers to one UDP request: the datagrams to send back (none: silent).
    using UdpScript = std::function<std::vector<RouterBytes>(const RouterBytes& request)>;
    // The whole HTTP answer to one request.
    using HttpScript = std::function<std::string(const std::string& request)>;

    // The defaults take free ports on loopback, so several routers can stand side by side; ssdp
    // needs the fixed port 1900.
    struct Where {
        std::string address = "127.0.0.1";
        std::uint16_t udp_port = 0;  // 0: any
        bool ssdp = false;           // also answer searches on 239.255.255.250:1900
    };

    explicit FakeRouter(velkaron_platform::runtime::Handle h) : FakeRouter(std::move(h), Where{}) {}
    FakeRouter(velkaron_platform::runtime::Handle h, Where where)
        : s_(std::make_shared<State>(std::move(h))), address_(where.address) {
        namespace udp = velkaron_platform::udp;
        namespace tcp = velkaron_platform::tcp;
        // Both sockets are bound before a task is spawned, so the ports can be read once the
        // constructor returns and an early datagram waits in the socket. A failed bind aborts the
        // test process.
        const auto at = asio::ip::make_address(where.address);
        auto u = udp::Socket::bind(s_->h.executor(), udp::Endpoint(at, where.udp_port));
        if (!u) std::abort();
        s_->udp = *u;
        // The HTTP port is picked by the system even when udp_port is fixed; clients learn it from
        // description().
        auto l = tcp::Listener::bind(s_->h.executor(), tcp::Endpoint(at, 0));
        if (!l) std::abort();
        s_->listener.emplace(std::move(*l));
        if (where.ssdp) {
            // Bound to the any address, because on Linux a socket bound to a unicast address does
            // not get datagrams sent to the group. The given address only chooses the interface
            // that joins, and must be IPv4, as to_v4 throws otherwise. The join yields an error
            // value, so true means it failed.
            auto m = udp::Socket::bind(s_->h.executor(), udp::Endpoint(asio::ip::address_v4::any(), 1900));
            if (!m || udp::join_group_v4(**m, asio::ip::make_address_v4("239.255.255.250"), at.to_v4())) std::abort();
            s_->ssdp = *m;
            s_->h.spawn(serve_ssdp(s_));
        }
        s_->h.spawn(serve_udp(s_));
        s_->h.spawn(serve_http(s_));
    }
    // The serving tasks hold the state, sockets included, until they end:
    // the runtime may cancel them after the router is gone.
    ~FakeRouter() {
        // A UDP loop leaves when a receive fails and its socket is closed, the HTTP loop on its
        // first failed accept. A connection already accepted is not closed here; its task ends by
        // itself.
        s_->udp->close();
        s_->listener->close();
        if (s_->ssdp) s_->ssdp->close();
    }

    std::uint16_t udp_port() const { return s_->udp->local_endpoint().port(); }
    std::uint16_t http_port() const { return s_->listener->local_endpoint().port(); }
    std::string gateway() const { return address_ + ":" + std::to_string(udp_port()); }
    std::string description() const {
        return "http://" + address_ + ":" + std::to_string(http_port()) + "/desc.xml";
    }

    // The new script counts from the next datagram; a call already under way goes on with its own
    // copy. An empty function makes the router silent again.
    void on_udp(UdpScript script) {
        std::lock_guard l(s_->m);
        s_->udp_script = std::move(script);
    }
    void on_http(HttpScript script) {
        std::lock_guard l(s_->m);
        s_->http_script = std::move(script);
    }
    // The answers to a search, sent after `delay`.
    void on_ssdp(UdpScript script, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        // Script and delay change under one lock, so a search cannot meet the new script with the
        // old delay.
        std::lock_guard l(s_->m);
        s_->ssdp_script = std::move(script);
        s_->ssdp_delay = delay;
    }
    // The logs are handed out as copies, so a test can look through one while the loops append.
    std::vector<RouterBytes> ssdp_log() {
        std::lock_guard l(s_->m);
        return s_->ssdp_log;
    }
    std::vector<RouterBytes> udp_log() {
        std::lock_guard l(s_->m);
        return s_->udp_log;
    }
    std::vector<std::string> http_log() {
        std::lock_guard l(s_->m);
        return s_->http_log;
    }

  private:
    struct State {
        explicit State(velkaron_platform::runtime::Handle handle) : h(std::move(handle)) {}
        // Kept for serve_http, which spawns a task for each connection long after the constructor
        // has returned.
        velkaron_platform::runtime::Handle h;
        std::shared_ptr<velkaron_platform::udp::Socket> udp;
        std::shared_ptr<velkaron_platform::udp::Socket> ssdp;
        // Empty until the constructor's body has bound a listener, which it moves in here.
        std::optional<velkaron_platform::tcp::Listener> listener;
        std::mutex m;
        UdpScript udp_script;
        HttpScript http_script;
        UdpScript ssdp_script;
        std::chrono::milliseconds ssdp_delay{0};
        std::vector<RouterBytes> ssdp_log;
        std::vector<RouterBytes> udp_log;
        std::vector<std::string> http_log;
    };

    static asio::awaitable<void> serve_udp(std::shared_ptr<State> s) {
        velkaron_platform::udp::RecvBatch batch(8, 2048);
        for (;;) {
            auto n = co_await s->udp->receive_batch(batch);
            if (!n) {
                // Only a closed socket ends the loop. Another receive error is passed over, so one
                // bad exchange does not silence the router for the rest of the test.
                if (s->udp->is_closed()) co_return;
                continue;
            }
            for (std::size_t i = 0; i < *n; ++i) {
                RouterBytes request(batch.data(i).begin(), batch.data(i).end());
                UdpScript script;
                {
                    // The lock ends before the script is called: the mutex is not recursive, and a
                    // script may itself call on_udp or udp_log.
                    std::lock_guard l(s->m);
                    s->udp_log.push_back(request);
                    script = s->udp_script;
                }
                // The request is in the log already, so a test can see what a client sent to a
                // silent router.
                if (!script) continue;
                for (const auto& answer : script(request)) (void)s->udp->try_send_to(answer, batch.source(i));
            }
        }
    }

    static asio::awaitable<void> serve_ssdp(std::shared_ptr<State> s) {
        velkaron_platform::udp::RecvBatch batch(8, 2048);
        for (;;) {
            auto n = co_await s->ssdp->receive_batch(batch);
            if (!n) {
                if (s->ssdp->is_closed()) co_return;
                continue;
            }
            for (std::size_t i = 0; i < *n; ++i) {
                RouterBytes request(batch.data(i).begin(), batch.data(i).end());
                UdpScript script;
                std::chrono::milliseconds delay{0};
                {
                    std::lock_guard l(s->m);
                    s->ssdp_log.push_back(request);
                    script = s->ssdp_script;
                    delay = s->ssdp_delay;
                }
                if (!script) continue;
                // The script runs when the search arrives; the delay holds back only the sending.
                auto answers = script(request);
                const auto to = batch.source(i);
                // The sleep holds up this whole loop. With a delay of 200 ms, two searches
                // arriving together are answered after about 200 and 400 ms.
                if (delay.count() > 0) co_await velkaron_platform::timer::sleep(delay);
                // Answers leave through the plain UDP socket, so the searcher sees the router's
                // own address and udp_port as the source, not port 1900.
                for (const auto& answer : answers) (void)s->udp->try_send_to(answer, to);
            }
        }
    }

    static asio::awaitable<void> serve_http(std::shared_ptr<State> s) {
        for (;;) {
            auto stream = co_await s->listener->accept();
            if (!stream) co_return;
            // Each connection gets its own task, so a slow client does not keep others from being
            // accepted.
            s->h.spawn(one_http(s, std::move(*stream)));
        }
    }

    static asio::awaitable<void> one_http(std::shared_ptr<State> s, velkaron_platform::tcp::Stream stream) {
        std::string request;
        std::array<std::uint8_t, 4096> buf{};
        for (;;) {
            const auto end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                if (const auto at = request.find("Content-Length: "); at != std::string::npos)
                    length = std::stoul(request.substr(at + 16));
                // With the blank line at offset 116 and a Content-Length of 300, the request is
                // whole at 116 + 4 + 300 = 420 bytes. Without that header the length stays 0 and
                // the blank line ends the request.
                if (request.size() >= end + 4 + length) break;
            }
            auto n = co_await stream.read_some(buf);
            // A request cut short by a failed read is neither logged nor answered.
            if (!n) co_return;
            request.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        HttpScript script;
        {
            std::lock_guard l(s->m);
            s->http_log.push_back(request);
            script = s->http_script;
        }
        const std::string answer = script ? script(request) : "HTTP/1.1 404 Not Found\r\n\r\n";
        (void)co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
        // One request for each connection. The close also marks the end of the body, since http_ok
        // writes no Content-Length.
        stream.close();
    }

    std::shared_ptr<State> s_;
    std::string address_;
};

// ---- answers the scripts build ----

inline RouterBytes pcp_mapped(const RouterBytes& request, std::uint32_t lifetime, std::array<std::uint8_t, 16> ext,
                              std::uint16_t port, std::uint8_t result = 0) {
    // A PCP MAP response is a 24-byte header and 36 bytes of mapping; what is not set below stays
    // zero. The request is read up to byte 41, so check it with is_pcp first.
    RouterBytes out(60, 0);
    out[0] = 2;
    // The response bit 0x80 with opcode 1, MAP.
    out[1] = 0x81;
    out[3] = result;
    // Numbers go out in network byte order: a lifetime of 7200 is 0x1C20, sent as 0, 0, 0x1C,
    // 0x20.
    out[4] = std::uint8_t(lifetime >> 24);
    out[5] = std::uint8_t(lifetime >> 16);
    out[6] = std::uint8_t(lifetime >> 8);
    out[7] = std::uint8_t(lifetime);
    std::copy(request.begin() + 24, request.begin() + 36, out.begin() + 24);  // nonce
    // The IP protocol number of UDP, set whatever the request named.
    out[36] = 17;
    out[40] = request[40];
    out[41] = request[41];
    out[42] = std::uint8_t(port >> 8);
    out[43] = std::uint8_t(port);
    std::copy(ext.begin(), ext.end(), out.begin() + 44);
    return out;
}

inline std::array<std::uint8_t, 16> mapped_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

// Opcode 128 is the response bit on request opcode 0. The result code takes two bytes, then come
// four bytes of router uptime, here 1, and the address.
inline RouterBytes natpmp_address_answer(std::array<std::uint8_t, 4> ip, std::uint16_t code = 0) {
    return {0, 128, std::uint8_t(code >> 8), std::uint8_t(code), 0, 0, 0, 1, ip[0], ip[1], ip[2], ip[3]};
}

inline RouterBytes natpmp_map_answer(const RouterBytes& request, std::uint16_t port, std::uint32_t lifetime,
                                     std::uint16_t code = 0) {
    // Opcode 129 answers a UDP mapping request, opcode 1. The internal port is echoed from bytes 4
    // and 5, so the request should have passed is_natpmp_map. Port 51820 is 0xCA6C and goes out as
    // 0xCA, 0x6C.
    return {0, 129, std::uint8_t(code >> 8), std::uint8_t(code), 0, 0, 0, 1, request[4], request[5],
            std::uint8_t(port >> 8), std::uint8_t(port), std::uint8_t(lifetime >> 24), std::uint8_t(lifetime >> 16),
            std::uint8_t(lifetime >> 8), std::uint8_t(lifetime)};
}

// PCP and NAT-PMP share one port; the first byte, version 2 or 0, and the exact size let a script
// tell them apart.
inline bool is_pcp(const RouterBytes& r) { return r.size() == 60 && r[0] == 2; }
inline bool is_natpmp_address(const RouterBytes& r) { return r.size() == 2 && r[0] == 0 && r[1] == 0; }
// Opcode 1 maps UDP; a TCP mapping request has opcode 2 and does not match.
inline bool is_natpmp_map(const RouterBytes& r) { return r.size() == 12 && r[0] == 0 && r[1] == 1; }

// The reason phrase stays X for any status, so clients have to go by the number.
inline std::string http_ok(const std::string& body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\n\r\n" + body;
}

inline std::string description_of(std::uint16_t port,
                                  const std::string& service = "urn:schemas-upnp-org:service:WANIPConnection:1",
                                  const std::string& host = "127.0.0.1") {
    // The control path is relative to URLBase, so a client posts its actions to /ctl on the given
    // host and port. The arguments go in unescaped and must already be fit for XML.
    return "<root><URLBase>http://" + host + ":" + std::to_string(port) +
           "</URLBase><device><serviceList><service><serviceType>" + service +
           "</serviceType><controlURL>/ctl</controlURL></service></serviceList></device></root>";
}

}  // namespace
