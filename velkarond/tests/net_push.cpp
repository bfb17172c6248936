// Pushing within an exchange: an opener asked to push does so only on
// mains power and an unmetered network, and shuts its sending half either
// way.

// g++ 12 takes the frame of the script's coroutine for a mismatched
// allocation; the frame is asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <mutex>

#include "sync/exchange.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

namespace sm = velkaron_sync::message;
namespace sx = velkaron_sync::exchange;
using velkaron_link::session::Stream;

// What the scripted responder saw after asking for every id it lacks.
struct Asked {
    std::size_t pushed = 0;
    bool ended = false;
};

class NetPush : public TwoHubs {
  protected:
    // B answers the space's exchanges with an empty set and asks A to push
    // all it found lacking, then counts the objects until A's end.
    void SetUp() override {
        TwoHubs::SetUp();
        script = [this](Stream s) -> asio::awaitable<void> {
            auto first = co_await s.recv_message_max(1 << 26);
            if (!first || !*first) co_return;
            auto m = velkarond::net::from_value(**first);
            if (!m || !m->turn() || m->label != space) {
                s.reset(1);
                co_return;
            }
            sx::Responder responder(space, {}, 65536);
            std::optional<velkarond::net::Message> current(std::move(*m));
            for (;;) {
                if (!current) {
                    auto got = co_await s.recv_message_max(1 << 26);
                    if (!got || !*got) co_return;
                    auto next = velkarond::net::from_value(**got);
                    if (!next) co_return;
                    current = std::move(*next);
                }
                auto action = responder.on_message(*current);
                current.reset();
                if (!action) co_return;
                if (auto* send = std::get_if<sx::Send>(&*action)) {
                    for (const auto& out : send->messages) {
                        if (!co_await s.send_message(velkarond::net::to_value(out))) co_return;
                    }
                } else if (auto* d = std::get_if<sx::Difference>(&*action)) {
                    for (const auto& out : responder.answer(d->opener_only, {})) {
                        if (!co_await s.send_message(velkarond::net::to_value(out))) co_return;
                    }
                    s.finish();
                    break;
                }
            }
            Asked seen;
            for (;;) {
                auto got = co_await s.recv_message_max(1 << 26);
                if (!got) break;
                if (!*got) {
                    seen.ended = true;
                    break;
                }
                auto next = velkarond::net::from_value(**got);
                if (next && next->objects()) seen.pushed += next->objects()->objects.size();
            }
            std::lock_guard g(mutex);
            asked.push_back(seen);
        };
    }

    std::optional<Asked> last() {
        std::lock_guard g(mutex);
        if (asked.empty()) return std::nullopt;
        return asked.back();
    }
    std::size_t runs() {
        std::lock_guard g(mutex);
        return asked.size();
    }

    std::mutex mutex;
    std::vector<Asked> asked;
};

TEST_F(NetPush, OnlyOnMainsAndUnmetered) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(a->write_and_push(space, {note_op(30, static_cast<std::uint8_t>(i))}));
    a->sessions->conditions.tell(false, false);
    auto session = connect();
    ASSERT_TRUE(session);
    // The catch-up of the new session asks A too.
    ASSERT_TRUE(within(20s, [&] { return runs() == 1; }));
    struct Case {
        const char* name;
        bool plugged_in, metered;
        bool pushes;
    };
    const std::vector<Case> cases{
        {"on battery", false, false, false},
        {"metered", true, true, false},
        {"on mains, unmetered", true, false, true},
    };
    for (const auto& c : cases) {
        a->sessions->conditions.tell(c.plugged_in, c.metered);
        const auto before = runs();
        auto done = runtime.handle().block_on(velkarond::net::reconcile(a, session, space));
        EXPECT_TRUE(done) << c.name << ": " << done.error().message();
        ASSERT_TRUE(within(10s, [&] { return runs() == before + 1; })) << c.name;
        const auto seen = *last();
        // The sending half is shut whether or not anything was pushed.
        EXPECT_TRUE(seen.ended) << c.name;
        EXPECT_EQ(seen.pushed, c.pushes ? size_of(*a, space) : 0u) << c.name;
    }
}

}  // namespace
