// Handing one entry to a device over an in-memory session pair whose far
// side answers the wants as the test scripts them: an objects message with
// no object in it is no sign that the device took the entry.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "link/tests/session_pair.hpp"
#include "platform/timer.hpp"
#include "sync/message.hpp"
#include "velkarond/host/deliver.hpp"
#include "velkarond/net/access.hpp"

namespace host_deliver_test {

using namespace std::chrono_literals;
namespace net = velkarond::net;
namespace sync = velkaron_sync::message;
using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// The far side: every want is answered with an empty objects message until
// `empty` wants have been, then with the entry.
struct Taker {
    Key32 label{};
    Bytes entry;
    int empty = 0;
    std::atomic<int> wants{0};
    std::atomic<int> objects{0};

    asio::awaitable<void> answer(velkaron_link::session::Stream stream) {
        auto got = co_await stream.recv_message_max(1 << 20);
        if (!got || !*got) co_return;
        auto message = net::from_value(**got);
        if (!message) co_return;
        if (message->objects()) {
            ++objects;
        } else if (std::holds_alternative<sync::Want>(message->body)) {
            const int n = ++wants;
            sync::Objects back;
            if (n > empty) back.objects.push_back(entry);
            (void)co_await stream.send_message(net::to_value(sync::Message{label, std::move(back)}));
        }
        stream.finish();
    }
    asio::awaitable<void> serve(velkaron_link::session::Session session) {
        while (auto stream = co_await session.accept_stream()) co_await answer(std::move(*stream));
    }
};

TEST(HostDeliver, AnEmptyObjectsAnswerIsAskedAgain) {
    velkaron_link::testing::Net pair;
    pair.start();
    ASSERT_TRUE(pair.eventually([&] { return pair.established(); }));
    auto taker = std::make_shared<Taker>();
    taker->label.fill(0x1b);
    taker->entry = Bytes(40, 0x5e);
    taker->empty = 2;
    Key32 id{};
    id.fill(0x2c);
    auto serving = pair.rt.handle().spawn([taker, session = pair.b()]() { return taker->serve(session); });

    auto delivered = pair.run(velkaron_platform::timer::timeout(
        30s, net::deliver(velkarond::daemon::link_session(pair.a()), taker->label, taker->entry, id)));
    ASSERT_TRUE(delivered) << "the delivery ended within its time";
    EXPECT_TRUE(*delivered) << delivered->error().message();
    EXPECT_EQ(taker->objects.load(), 1) << "the entry went once";
    EXPECT_EQ(taker->wants.load(), 3) << "two empty answers asked again, the third held the entry";
    pair.a().close("test over");
    pair.b().close("test over");
}

}  // namespace host_deliver_test
