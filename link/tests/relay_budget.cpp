// A relay's byte budget, where the endpoint spends it: every relayed packet
// that fits takes its whole length from what is left and goes on to the
// other end; one that does not fit is dropped and takes nothing. Every
// datagram of the three endpoints runs through a tap on loopback, so what
// the relay passed on is seen on the wire.
#include <array>
#include <thread>

#include "link/packet.hpp"
#include "link/tests/endpoint_fixture.hpp"

namespace velkaron_link::testing {
namespace {

using carrier::CarrierKind;

// A UDP gateway that loses nothing and notes every relayed packet it
// forwards: (destination port, length, relay id).
class Tap {
  public:
    struct Seen {
        std::uint16_t to = 0;
        std::size_t length = 0;
        std::uint32_t id = 0;
    };

    Tap() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Tap() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    carrier::SocketAddr addr() const { return loopback(port_); }
    std::vector<Seen> relayed() const {
        std::lock_guard g(mutex_);
        return seen_;
    }

  private:
    static constexpr std::size_t header = 6;

    void loop() {
        std::array<std::uint8_t, 2048> buf{};
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < static_cast<ssize_t>(header)) continue;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            std::memcpy(&to.sin_addr.s_addr, buf.data(), 4);
            const auto port = static_cast<std::uint16_t>(buf[4] | buf[5] << 8);
            to.sin_port = htons(port);
            const auto length = static_cast<std::size_t>(n) - header;
            if (length >= 8 && buf[header] == packet::kind_relayed) {
                std::lock_guard g(mutex_);
                seen_.push_back({port, length, packet::read_u32({buf.data() + header, length}, 4)});
            }
            std::memcpy(buf.data(), &from.sin_addr.s_addr, 4);
            const std::uint16_t sp = ntohs(from.sin_port);
            buf[4] = static_cast<std::uint8_t>(sp);
            buf[5] = static_cast<std::uint8_t>(sp >> 8);
            ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// a and b each with a session to the relay r, all three behind the tap.
struct BudgetWorld {
    Tap tap;
    World w;
    Node& a = w.node([this](auto& c) { c.udp_gateway = tap.addr(); });
    Node& r = w.node([this](auto& c) { c.udp_gateway = tap.addr(); });
    Node& b = w.node([this](auto& c) { c.udp_gateway = tap.addr(); });
    std::optional<Session> r_a, r_b;

    BudgetWorld() {
        r_a = w.pair(a, r, CarrierKind::Udp).second;
        r_b = w.pair(b, r, CarrierKind::Udp).second;
    }

    // A relayed packet of `length` bytes under the id, as it reaches r from
    // the end whose session is `from`.
    void arrive(const Session& from, std::uint32_t id, std::size_t length) const {
        std::vector<std::uint8_t> p(length, 0x5a);
        p[0] = packet::kind_relayed;
        p[1] = p[2] = p[3] = 0;
        for (int i = 0; i < 4; ++i) p[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
        p[8] = 4;
        r.ep->inner()->handle_packet(p, from.path());
    }

    // The lengths of the packets under the id passed on towards the port.
    std::vector<std::size_t> passed(std::uint32_t id, std::uint16_t to) const {
        std::vector<std::size_t> out;
        for (const auto& s : tap.relayed()) {
            if (s.id == id && s.to == to) out.push_back(s.length);
        }
        return out;
    }
};

TEST(RelayBudget, PacketsThatFitPassAndTakeTheirLength) {
    BudgetWorld bw;
    auto budget = std::make_shared<std::atomic<std::uint64_t>>(10000);
    bw.r.ep->relay_open_within(9, *bw.r_a, *bw.r_b, budget);
    const auto to_b = bw.b.udp().port;
    const auto to_a = bw.a.udp().port;

    bw.arrive(*bw.r_a, 9, 1232);
    EXPECT_EQ(budget->load(), 8768u);
    ASSERT_TRUE(eventually([&] { return bw.passed(9, to_b) == std::vector<std::size_t>{1232}; }));

    // Each step: the end a packet comes from, its length, the budget left
    // after it, and whether it went on to the other end.
    struct Step {
        bool from_a;
        std::size_t length;
        std::uint64_t left;
        bool passes;
    };
    const std::vector<Step> steps{
        {false, 1232, 7536, true},  // the other way spends the same budget
        {true, 1232, 6304, true}, {true, 1232, 5072, true}, {true, 1232, 3840, true},
        {true, 1232, 2608, true}, {true, 1232, 1376, true}, {true, 1232, 144, true},
        {true, 1232, 144, false},  // longer than what is left: dropped, nothing taken
        {false, 145, 144, false},  // one byte too many
        {true, 144, 0, true},      // exactly what is left
        {true, 9, 0, false},       // nothing left
    };
    std::vector<std::size_t> want_b{1232}, want_a;
    for (const auto& s : steps) {
        bw.arrive(s.from_a ? *bw.r_a : *bw.r_b, 9, s.length);
        EXPECT_EQ(budget->load(), s.left) << s.length << (s.from_a ? " from a" : " from b");
        if (s.passes) (s.from_a ? want_b : want_a).push_back(s.length);
    }
    // Loopback keeps the order, so once the last passed packet is seen the
    // dropped ones would have been seen before it.
    EXPECT_TRUE(eventually([&] { return bw.passed(9, to_b) == want_b && bw.passed(9, to_a) == want_a; }))
        << bw.passed(9, to_b).size() << " towards b, " << bw.passed(9, to_a).size() << " towards a";

    // Without a budget every packet passes.
    bw.r.ep->relay_open_within(10, *bw.r_a, *bw.r_b, nullptr);
    bw.arrive(*bw.r_a, 10, 1232);
    EXPECT_TRUE(eventually([&] { return bw.passed(10, to_b) == std::vector<std::size_t>{1232}; }));
    EXPECT_EQ(budget->load(), 0u);
}

// One hosted person's budget is shared by every relay opened for them:
// packets from many threads on two relays together never spend more than
// the budget, and each one that passed took exactly its length.
TEST(RelayBudget, RelaysSharingABudgetNeverOverspend) {
    BudgetWorld bw;
    constexpr std::uint64_t fits = 100;
    auto budget = std::make_shared<std::atomic<std::uint64_t>>(fits * 1232 + 500);
    bw.r.ep->relay_open_within(21, *bw.r_a, *bw.r_b, budget);
    bw.r.ep->relay_open_within(22, *bw.r_a, *bw.r_b, budget);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&bw, t] {
            for (int i = 0; i < 60; ++i) {
                bw.arrive((t + i) % 2 ? *bw.r_a : *bw.r_b, (t + i) % 3 ? 21 : 22, 1232);
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(budget->load(), 500u);
    const auto count = [&] {
        std::size_t n = 0;
        for (const auto id : {21u, 22u}) n += bw.passed(id, bw.a.udp().port).size() + bw.passed(id, bw.b.udp().port).size();
        return n;
    };
    // What passed reaches the tap; nothing beyond the budget ever does.
    EXPECT_TRUE(eventually([&] { return count() == fits; })) << count();
}

}  // namespace
}  // namespace velkaron_link::testing
