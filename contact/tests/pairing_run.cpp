/*
 * Runs pairings between a Shower task and the typer coroutine, over loopback UDP or an in-memory
 * pipe, and checks what both ends return. The fixture's runtime carries the shower in the
 * background while the test thread blocks on the typer, so a test that pairs them starts the
 * shower first and joins it afterwards. Relay can sit between the two and drop chosen datagrams,
 * and deliver hands the shower a pipe whose first message is already read. The last test checks
 * the message framing on its own.
 */
#include "contact/pairing_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "contact/ble_memory.hpp"
#include "pairing_fixture.hpp"
#include "platform/timer.hpp"

namespace {

using namespace pairing_test;
using namespace std::chrono_literals;
namespace runtime = velkaron_platform::runtime;
namespace udp = velkaron_platform::udp;
namespace timer = velkaron_platform::timer;
namespace chan = velkaron_platform::channel;
using PairResult = std::expected<Paired, ContactError>;

// The two codes share channel 321 and differ in the last word, so a wrong attempt still runs as
// far as the confirm step before it fails.
const auto code321 = *code::PairingCode::parse("321-apple-river-stone");
const auto wrong321 = *code::PairingCode::parse("321-apple-river-storm");
// Port 0 lets the system pick a free port, so sockets bound here do not clash.
const udp::Endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);

std::shared_ptr<udp::Socket> socket_on(runtime::Handle& h) {
    return *udp::Socket::bind(h.executor(), loopback);
}

// Forwards datagrams between a typer and a shower, dropping what `drop`
// says; the shower sees the relay's own second socket as its typer.
class Relay {
  public:
    using Drop = std::function<bool(bool to_shower, std::span<const std::uint8_t>)>;
    // The front socket faces the typer and the back socket faces the shower. Both pumps call the
    // drop callback, possibly at the same time on different runtime threads, so the callback has
    // to guard its own state.
    Relay(runtime::Handle h, udp::Endpoint shower, Drop drop)
        : front_(socket_on(h)), back_(socket_on(h)), drop_(std::move(drop)) {
        to_shower_ = h.spawn([this, shower]() { return pump(front_, back_, shower, true); });
        to_typer_ = h.spawn([this]() { return pump(back_, front_, std::nullopt, false); });
    }
    // The pumps use this object's members, and abort does not wait for them, so the destructor
    // yields until both tasks have finished before the members go away.
    ~Relay() {
        to_shower_.abort();
        to_typer_.abort();
        while (!to_shower_.is_finished() || !to_typer_.is_finished()) std::this_thread::yield();
    }
    udp::Endpoint address() const { return front_->local_endpoint(); }

  private:
    asio::awaitable<void> pump(std::shared_ptr<udp::Socket> in, std::shared_ptr<udp::Socket> out,
                               std::optional<udp::Endpoint> to, bool to_shower) {
        udp::RecvBatch batch(8, 8192);
        for (;;) {
            auto n = co_await in->receive_batch(batch);
            if (!n) co_return;
            for (std::size_t i = 0; i < *n; ++i) {
                udp::Endpoint dest;
                {
                    std::lock_guard lock(mutex_);
                    // The reply pump has no fixed target and sends to whichever address last wrote
                    // to the front socket. The two pumps share that address, hence the lock, which
                    // is released before the callback runs.
                    if (to_shower) typer_ = batch.source(i);
                    dest = to ? *to : typer_;
                }
                if (drop_(to_shower, batch.data(i))) continue;
                (void)out->try_send_to(batch.data(i), dest);
            }
        }
    }
    std::shared_ptr<udp::Socket> front_, back_;
    Drop drop_;
    std::mutex mutex_;
    udp::Endpoint typer_;
    runtime::Task<void> to_shower_, to_typer_;
};

struct PairingRun : ::testing::Test {
    // Declared ahead of the handle that is taken from it, and therefore also destroyed after it.
    runtime::Runtime rt{4};
    runtime::Handle h = rt.handle();
    LocalDevice fresh = device("new phone", std::nullopt, std::nullopt);
    LocalDevice adder = device("laptop", identity_id(), power_device);

    Shower shower(const LocalDevice& local, Duration attempt = 10s, Duration lifetime = 60s) {
        auto s = Shower::bind(h, loopback, local, code321, attempt, lifetime);
        EXPECT_TRUE(s);
        return std::move(*s);
    }
    // The shower moves into the task, so a test that needs its address has to read it before
    // calling this. The lambda is mutable because run consumes the shower.
    runtime::Task<PairResult> run(Shower s) {
        return h.spawn([s = std::move(s)]() mutable { return std::move(s).run(); });
    }
    // If the task ends without delivering a result, the expectation fails and the caller still
    // gets a PairResult, holding timed_out.
    PairResult join(runtime::Task<PairResult>& t) {
        auto r = h.block_on(t.join());
        EXPECT_TRUE(r);
        return r ? std::move(*r) : std::unexpected(ContactError::timed_out());
    }
    PairResult type(const code::PairingCode& c, udp::Endpoint to, Duration limit = 30s,
                    std::optional<LocalDevice> who = std::nullopt) {
        return h.block_on(typer(limit, who ? *who : adder, c, Wire::udp(socket_on(h), to)));
    }
};

// The failed ASSERT checks return from this helper alone; the calling test carries on after it.
void expect_joined(const PairResult& typed, const PairResult& shown) {
    ASSERT_TRUE(typed) << typed.error();
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(typed->role, PairRole::Typer);
    EXPECT_EQ(shown->role, PairRole::Shower);
    EXPECT_EQ(typed->link_secret, shown->link_secret);
    ASSERT_TRUE(typed->new_device);
    EXPECT_TRUE(typed->new_device->verify());
    EXPECT_EQ(typed->new_device->name, "new phone");
    EXPECT_EQ(shown->joins_at, power_device);
    EXPECT_EQ(shown->peer.identity, identity_id());
}

TEST_F(PairingRun, OverUdpOnLoopback) {
    auto s = shower(fresh);
    const auto at = s.local_addr();
    auto shown = run(std::move(s));
    const auto typed = type(code321, at);
    expect_joined(typed, join(shown));
}

TEST_F(PairingRun, ThroughARelayThatLosesThirtyPercent) {
    auto s = shower(fresh);
    std::mutex m;
    std::mt19937 rng(12345);
    Relay relay(h, s.local_addr(), [&](bool, std::span<const std::uint8_t>) {
        std::lock_guard lock(m);
        // Draws of 0 to 29 out of 0 to 99 drop the datagram. The seed fixes the sequence of draws,
        // but the timing of the two pumps decides which datagram meets which draw.
        return std::uniform_int_distribution<int>(0, 99)(rng) < 30;
    });
    auto shown = run(std::move(s));
    const auto typed = type(code321, relay.address());
    expect_joined(typed, join(shown));
}

TEST_F(PairingRun, TheLingeringTaskAnswersALostFinalMessage) {
    auto s = shower(fresh);
    std::atomic<int> finals_dropped{0};
    Relay relay(h, s.local_addr(), [&](bool to_shower, std::span<const std::uint8_t> d) {
        auto msg = parse(d);
        // The counter goes up just for info messages on their way to the typer, since the earlier
        // conditions cut the expression short. The first sees 0 and is lost; the next sees 1 and
        // passes, which leaves the count at 2.
        return !to_shower && msg && msg->first == msg_info && finals_dropped++ == 0;
    });
    auto shown = run(std::move(s));
    const auto typed = type(code321, relay.address());
    expect_joined(typed, join(shown));
    EXPECT_GE(finals_dropped.load(), 2);  // the lost one, then the lingering answer
}

TEST_F(PairingRun, WrongCodesEndTheShowerAtTheThird) {
    auto s = shower(fresh);
    const auto at = s.local_addr();
    auto shown = run(std::move(s));
    for (int i = 0; i < 3; ++i) {
        const auto typed = type(wrong321, at);
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error(), ContactError::codes_differ());
    }
    const auto r = join(shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ContactError::too_many_attempts());
}

TEST_F(PairingRun, NeitherHasAnIdentity) {
    auto s = shower(fresh);
    const auto at = s.local_addr();
    auto shown = run(std::move(s));
    // The refusal ends the shower without a final message for the typer, which waits out its whole
    // limit, so the limit is kept short.
    const auto typed = type(code321, at, 2s, device("other new", std::nullopt, std::nullopt));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), ContactError::timed_out());
    const auto r = join(shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ContactError::no_identity());
}

TEST_F(PairingRun, TheCodeRunsOutAndASilentShowerTimesTheTyperOut) {
    auto s = shower(fresh, 10s, 300ms);
    auto shown = run(std::move(s));
    const auto r = join(shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ContactError::timed_out());

    // The socket stays bound while the typer runs, so its datagrams go to a port that is open but
    // mute.
    auto silent = socket_on(h);  // nobody answers here
    const auto typed = type(code321, silent->local_endpoint(), 700ms);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), ContactError::timed_out());
}

// Hands the shower one end of a memory pipe, as the Bluetooth service does:
// with its first message already read.
asio::awaitable<void> deliver(ble::ChannelPtr end, chan::Sender<IncomingPairing> to) {
    auto first = co_await read_message(*end);
    if (!first) co_return;
    IncomingPairing incoming{end, std::move(*first)};
    (void)co_await to.send(std::move(incoming));
}

TEST_F(PairingRun, OverAChannelKeepsTheChannel) {
    auto [tx, rx] = chan::bounded<IncomingPairing>(4);
    auto shown = run(shower(fresh).with_channels(std::move(rx)));
    auto [mine, theirs] = ble::memory_pipe();
    // The coroutine takes its arguments by value, so its frame keeps the pipe end and the sender
    // after the lambda has returned.
    h.spawn([end = theirs, tx]() { return deliver(end, tx); });
    const auto typed = h.block_on(typer(30s, adder, code321, Wire::channel(mine)));
    const auto r = join(shown);
    expect_joined(typed, r);
    ASSERT_TRUE(r->channel);
    // The kept channel still carries bytes: the first link session runs on it.
    const std::vector<std::vector<std::uint8_t>> ping{{1, 2, 3}};
    // The write returns an error value, so false means it succeeded.
    EXPECT_FALSE(h.block_on(write_messages(*mine, ping)));
    const auto got = h.block_on(read_message(**r->channel));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ping[0]);
}

TEST_F(PairingRun, AMismatchOnAChannelClosesIt) {
    auto [tx, rx] = chan::bounded<IncomingPairing>(4);
    auto shown = run(shower(fresh).with_channels(std::move(rx)));
    auto [mine, theirs] = ble::memory_pipe();
    h.spawn([end = theirs, tx]() { return deliver(end, tx); });
    const auto typed = h.block_on(typer(30s, adder, wrong321, Wire::channel(mine)));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), ContactError::codes_differ());
    // The shower closed its end after the typer's confirm.
    std::array<std::uint8_t, 1> b{};
    EXPECT_FALSE(h.block_on(mine->read_some(b)));
    // One mismatch is below the three that end a shower, so the task is still waiting for typers
    // and is aborted, not joined.
    shown.abort();
}

TEST_F(PairingRun, FramingRefusesLongMessages) {
    auto [a, b] = ble::memory_pipe();
    // The length prefix is two bytes, low byte first: 0x01 + 0x10 * 256 = 4097, one more than the
    // longest message allowed.
    std::vector<std::uint8_t> framed{0x01, 0x10};  // 4097
    // The whole payload is supplied, so the refusal comes from the length and not from a frame
    // that is cut short.
    framed.resize(2 + 4097);
    EXPECT_FALSE(h.block_on(a->write_all(framed)));
    const auto r = h.block_on(read_message(*b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::bad_message));

    auto [c, d] = ble::memory_pipe();
    // Covers both ends of the allowed range: 4096 bytes still pass, and an empty message arrives
    // as a message of its own.
    const std::vector<std::vector<std::uint8_t>> two{std::vector<std::uint8_t>(4096, 7), {}};
    EXPECT_FALSE(h.block_on(write_messages(*c, two)));
    EXPECT_EQ(h.block_on(read_message(*d))->size(), 4096u);
    EXPECT_EQ(h.block_on(read_message(*d))->size(), 0u);
}

}  // namespace
