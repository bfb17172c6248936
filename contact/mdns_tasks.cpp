#include "contact/mdns_tasks.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "platform/beat.hpp"
#include "platform/interfaces.hpp"
#include "platform/timer.hpp"

namespace velkaron_contact::mdns {

namespace udp = velkaron_platform::udp;
namespace timer = velkaron_platform::timer;
using Clock = std::chrono::steady_clock;

namespace mdns_tasks_detail {

// Joins the group on each of `all` that `joined` does not hold yet, noting
// each that joined. The first error when none of them joined.
std::error_code join_new(udp::Socket& s, const MdnsConfig& config,
                         const std::vector<velkaron_platform::interfaces::Ipv4Interface>& all,
                         std::set<unsigned>& joined) {
    std::error_code first;
    bool any_joined = false;
    for (const auto& i : all) {
        if (joined.contains(i.index)) continue;
        if (auto ec = udp::join_group_v4(s, config.group, i.address); ec && ec != std::errc::address_in_use) {
            if (!first) first = ec;
            continue;
        }
        joined.insert(i.index);
        any_joined = true;
    }
    return any_joined ? std::error_code{} : first;
}

}  // namespace mdns_tasks_detail

std::expected<std::shared_ptr<udp::Socket>, std::error_code> open_socket(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config) {
    const bool any = config.interface.is_unspecified();
    udp::Options options;
    options.reuse_address = true;
    const asio::ip::address_v4 bind_to = any ? asio::ip::address_v4::any() : config.group;
    auto socket = udp::Socket::bind(rt.executor(), udp::Endpoint(bind_to, config.port), options);
    if (!socket) return std::unexpected(socket.error());
    auto& s = **socket;
    std::error_code ec;
    if (any) {
        // Each interface explicitly: the system's own choice follows the
        // default route, and a local network may have none. With no
        // interface to name, the system still chooses.
        std::set<unsigned> joined;
        ec = mdns_tasks_detail::join_new(s, config, velkaron_platform::interfaces::multicast_interfaces(), joined);
        if (!ec && joined.empty()) ec = udp::join_group_v4(s, config.group, config.interface);
    } else {
        ec = udp::join_group_v4(s, config.group, config.interface);
    }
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

// Sends to the group: on the configured interface, or, with none
// configured, once on each interface multicast can leave by, joining
// those that came up since (a join already made counts as made). One task sends on a socket, so
// the outgoing interface set before each send is the one it leaves by.
class GroupSender {
  public:
    GroupSender(std::shared_ptr<udp::Socket> socket, const MdnsConfig& config)
        : socket_(std::move(socket)), config_(config), group_(config.group, config.port) {}
    void send(std::span<const std::uint8_t> bytes) {
        if (!config_.interface.is_unspecified()) {
            (void)socket_->try_send_to(bytes, group_);
            return;
        }
        const auto all = velkaron_platform::interfaces::multicast_interfaces();
        // An interface that went away takes its membership with it: should
        // it come back, it is joined again.
        std::erase_if(joined_, [&](unsigned index) {
            return std::ranges::none_of(all, [&](const auto& i) { return i.index == index; });
        });
        (void)mdns_tasks_detail::join_new(*socket_, config_, all, joined_);
        if (all.empty()) {
            (void)socket_->try_send_to(bytes, group_);
            return;
        }
        for (const auto& i : all) {
            if (udp::set_multicast_interface_v4(*socket_, i.address)) continue;
            (void)socket_->try_send_to(bytes, group_);
        }
    }

  private:
    std::shared_ptr<udp::Socket> socket_;
    MdnsConfig config_;
    udp::Endpoint group_;
    std::set<unsigned> joined_;
};

// Waits for datagrams until `deadline`; none at the deadline, an error code
// on a receive error.
asio::awaitable<std::optional<std::expected<std::size_t, std::error_code>>> receive_until(
    udp::Socket& socket, udp::RecvBatch& batch, Clock::time_point deadline) {
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    auto r = co_await timer::timeout(left, socket.receive_batch(batch));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

asio::awaitable<void> browse_task(std::shared_ptr<udp::Socket> socket, MdnsConfig config,
                                  std::string service, Duration interval,
                                  velkaron_platform::channel::Sender<Found> out) {
    const auto query = build_query(service);
    udp::RecvBatch batch(4, max_datagram);
    GroupSender sender(socket, config);
    for (;;) {
        sender.send(query);
        // After the first, queries go on the interval's beat of the steady
        // clock, which the process's other loops keep: one wake-up for all.
        const auto deadline = timer::next_beat(Clock::now(), interval);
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

asio::awaitable<void> announce_task(std::shared_ptr<udp::Socket> socket, MdnsConfig config,
                                    Duration interval, std::function<ServiceInfo()> build) {
    udp::RecvBatch batch(4, max_datagram);
    GroupSender sender(socket, config);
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
        sender.send(announcement);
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
                sender.send(announcement);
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
    auto task = rt.spawn([socket = *socket, config, service = std::move(service), interval,
                          tx = std::move(tx)]() mutable {
        return browse_task(socket, config, service, interval, tx);
    });
    return Browser(std::move(task), std::move(rx));
}

std::expected<Advertiser, std::error_code> advertise(velkaron_platform::runtime::Handle rt,
                                                     const MdnsConfig& config, Duration interval,
                                                     std::function<ServiceInfo()> build) {
    auto socket = open_socket(rt, config);
    if (!socket) return std::unexpected(socket.error());
    auto task = rt.spawn([socket = *socket, config, interval, build = std::move(build)]() {
        return announce_task(socket, config, interval, build);
    });
    return Advertiser(std::move(task));
}

}  // namespace velkaron_contact::mdns
