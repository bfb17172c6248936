#include "contact/mdns_tasks.hpp"

#include <algorithm>

#include "platform/timer.hpp"

namespace velkaron_contact::mdns {

namespace udp = velkaron_platform::udp;
namespace timer = velkaron_platform::timer;
using Clock = std::chrono::steady_clock;

std::expected<std::shared_ptr<udp::Socket>, std::error_code> open_socket(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config) {
    const bool any = config.interface.is_unspecified();
    udp::Options options;
    options.reuse_address = true;
    const asio::ip::address_v4 bind_to = any ? asio::ip::address_v4::any() : config.group;
    auto socket = udp::Socket::bind(rt.executor(), udp::Endpoint(bind_to, config.port), options);
    if (!socket) return std::unexpected(socket.error());
    auto& s = **socket;
    std::error_code ec = udp::join_group_v4(s, config.group, config.interface);
    if (!ec) ec = udp::set_multicast_loop_v4(s, true);
    if (!ec) ec = udp::set_multicast_ttl_v4(s, 255);
    if (!ec && !any) ec = udp::set_multicast_interface_v4(s, config.interface);
    if (!ec && !any) ec = udp::set_multicast_all_v4(s, false);
    if (ec) {
        s.close();
        return std::unexpected(ec);
    }
    return socket;
}

namespace {

// After a receive error the next round waits this long at least, so a socket
// that keeps failing does not spin.
constexpr auto error_pause = std::chrono::milliseconds(200);

// Waits for datagrams until `deadline`; none at the deadline, an error code
// on a receive error.
asio::awaitable<std::optional<std::expected<std::size_t, std::error_code>>> receive_until(
    udp::Socket& socket, udp::RecvBatch& batch, Clock::time_point deadline) {
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    auto r = co_await timer::timeout(left, socket.receive_batch(batch));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

asio::awaitable<void> browse_task(std::shared_ptr<udp::Socket> socket, udp::Endpoint group,
                                  std::string service, Duration interval,
                                  velkaron_platform::channel::Sender<Found> out) {
    const auto query = build_query(service);
    udp::RecvBatch batch(4, max_datagram);
    for (;;) {
        (void)socket->try_send_to(query, group);
        const auto deadline = Clock::now() + interval;
        for (;;) {
            auto r = co_await receive_until(*socket, batch, deadline);
            if (!r) break;
            if (!*r) {
                co_await timer::sleep_until(std::min(deadline, Clock::now() + error_pause));
                break;
            }
            for (std::size_t i = 0; i < **r; ++i) {
                if (batch.truncated(i)) continue;
                for (auto& f : parse_response(batch.data(i), batch.source(i).address(), service)) {
                    if (!co_await out.send(std::move(f))) co_return;
                }
            }
        }
    }
}

asio::awaitable<void> announce_task(std::shared_ptr<udp::Socket> socket, udp::Endpoint group,
                                    Duration interval, std::function<ServiceInfo()> build) {
    udp::RecvBatch batch(4, max_datagram);
    std::optional<Clock::time_point> last_sent;
    const auto may_send = [&](Clock::time_point now) {
        return !last_sent || now - *last_sent >= min_announce_gap;
    };
    for (;;) {
        const ServiceInfo info = build();
        const auto announcement = build_announcement(info);
        // A query may have made the last send; the periodic one still keeps
        // a second's distance.
        if (!may_send(Clock::now())) co_await timer::sleep_until(*last_sent + min_announce_gap);
        (void)socket->try_send_to(announcement, group);
        last_sent = Clock::now();
        const auto deadline = *last_sent + interval;
        for (;;) {
            auto r = co_await receive_until(*socket, batch, deadline);
            if (!r) break;
            if (!*r) {
                co_await timer::sleep_until(std::min(deadline, Clock::now() + error_pause));
                break;
            }
            for (std::size_t i = 0; i < **r; ++i) {
                if (batch.truncated(i) || !is_query_for(batch.data(i), info.service)) continue;
                const auto now = Clock::now();
                // Queries sooner than a second after the last announcement are
                // dropped: any sender could otherwise make us flood the network.
                if (!may_send(now)) continue;
                (void)socket->try_send_to(announcement, group);
                last_sent = now;
            }
        }
    }
}

}  // namespace

std::expected<Browser, std::error_code> browse(velkaron_platform::runtime::Handle rt,
                                               const MdnsConfig& config, std::string service,
                                               Duration interval) {
    auto socket = open_socket(rt, config);
    if (!socket) return std::unexpected(socket.error());
    auto [tx, rx] = velkaron_platform::channel::bounded<Found>(found_queue);
    const udp::Endpoint group(config.group, config.port);
    auto task = rt.spawn([socket = *socket, group, service = std::move(service), interval,
                          tx = std::move(tx)]() mutable {
        return browse_task(socket, group, service, interval, tx);
    });
    return Browser(std::move(task), std::move(rx));
}

std::expected<Advertiser, std::error_code> advertise(velkaron_platform::runtime::Handle rt,
                                                     const MdnsConfig& config, Duration interval,
                                                     std::function<ServiceInfo()> build) {
    auto socket = open_socket(rt, config);
    if (!socket) return std::unexpected(socket.error());
    const udp::Endpoint group(config.group, config.port);
    auto task = rt.spawn([socket = *socket, group, interval, build = std::move(build)]() {
        return announce_task(socket, group, interval, build);
    });
    return Advertiser(std::move(task));
}

}  // namespace velkaron_contact::mdns
