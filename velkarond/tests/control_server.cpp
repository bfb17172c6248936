// The control server on a running hub, asked by raw clients: pipelined
// requests, the refusals of messages that are not requests, the size check
// of replies, every row answered, and a client that
// leaves while its request is answered.

#include <sys/socket.h>

#include <atomic>

#include "encoding/codec.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace {

using velkarond::control::typed::Answerer;
using velkarond::control::typed::Answerers;

Bytes hello_reply_of(std::size_t size) {
    // The version text grows the reply to exactly `size` bytes.
    table::HelloReply r;
    r.api = 4;
    for (std::size_t text = size - 16; text < size; ++text) {
        r.version.assign(text, 'v');
        auto m = velkaron_interface::typed::reply_body("hello", r);
        if (m.size() == size) return m;
    }
    throw std::runtime_error("no text gives that size");
}

TEST_F(ControlHub, FivePipelinedRequestsAreAnsweredInOrder) {
    auto c = client();
    const std::vector<Bytes> requests = {
        request<table::HelloArgs>(), request<table::GroupMembersArgs>(), Bytes{0x8f}, request<table::PeerAddArgs>(),
        request<table::HelloArgs>()};
    for (const auto& r : requests) send(c, r);
    std::vector<std::uint64_t> statuses;
    for (std::size_t i = 0; i < requests.size(); ++i) statuses.push_back(replied(message(c)).status);
    EXPECT_EQ((std::vector<std::uint64_t>{0, 1, 2, 1, 0}), statuses);

    auto hello = velkaron_interface::typed::read_reply_into<table::HelloReply>(
        "hello", [&] {
            send(c, request<table::HelloArgs>());
            return message(c);
        }());
    ASSERT_TRUE(hello);
    EXPECT_EQ(4u, hello->api);
    EXPECT_EQ("0.1.31", hello->version);
}

TEST_F(ControlHub, EveryMessageThatIsNoRequestGetsOneReplyAndTheConnectionStays) {
    auto c = client();
    Bytes text_key0 = {0x0d, 0x00, 0x0b, 'x'};  // {0: "x"}
    Bytes number_999 = {0x0d, 0x00, static_cast<std::uint8_t>(((999 * 8) & 0x7f) | 0x80),
                        static_cast<std::uint8_t>(999 * 8 >> 7)};
    Bytes retired = {0x0d, 0x00, static_cast<std::uint8_t>(((165 * 8) & 0x7f) | 0x80),
                     static_cast<std::uint8_t>(165 * 8 >> 7)};
    ASSERT_TRUE(velkaron_encoding::codec::check_record(number_999));
    ASSERT_TRUE(velkaron_encoding::codec::check_record(retired));
    const struct {
        const char* what;
        Bytes message;
        Replied reply;
    } cases[] = {
        {"not a record", {0x03}, {2, ""}},
        {"empty", {}, {2, ""}},
        {"no request number", text_key0, {2, "key 0 should be the request's number"}},
        {"unknown", number_999, {3, "this service has no request 999"}},
        {"retired", retired, {3, "this service no longer answers request 165, recover-keep-succession"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto got = ask(c, k.message);
        EXPECT_EQ(k.reply.status, got.status);
        if (k.reply.text.empty()) {
            EXPECT_TRUE(got.text.starts_with("not one record")) << got.text;
        } else {
            EXPECT_EQ(k.reply.text, got.text);
        }
        EXPECT_EQ(Replied{}, ask(c, request<table::HelloArgs>()));
    }
    // Too large for a message: sent past the writer's own check.
    auto raw = runtime.handle().block_on(velkaron_platform::seqpacket::connect(paths.socket));
    ASSERT_TRUE(raw);
    const Bytes over(transport::LIMIT + 1, 0);
    ASSERT_EQ(static_cast<ssize_t>(over.size()),
              ::send(raw->native_handle(), over.data(), over.size(), MSG_NOSIGNAL));
    auto hello = request<table::HelloArgs>();
    ASSERT_FALSE(runtime.handle().block_on(raw->send(hello)));
    for (const Replied& due : {Replied{2, "a message is at most 262144 bytes"}, Replied{}}) {
        auto r = runtime.handle().block_on(raw->receive());
        ASSERT_EQ(velkaron_platform::seqpacket::Received::Kind::Message, r.kind);
        EXPECT_EQ(due, replied(r.bytes));
    }

    // Malformed arguments stay status 2, for a row answered or not.
    Bytes status_text_after = {0x15, 0x00, 0x10, 0x01, 0x0b, 'x'};  // {0: 2, 1: "x"}
    ASSERT_TRUE(velkaron_encoding::codec::check_record(status_text_after));
    EXPECT_EQ((Replied{2, "status.after should be an unsigned integer"}),
              ask(c, status_text_after));
}

TEST(ControlTable, EveryRequestButTheStreamsAndTheRetiredOneHasAHandler) {
    std::vector<std::uint64_t> unanswered;
    for (const auto& entry : table::REQUESTS)
        if (!velkarond::control::typed::has_handler(entry.number)) unanswered.push_back(entry.number);
    EXPECT_EQ((std::vector<std::uint64_t>{3, 104, 165}), unanswered);
}

// One request of every answered number with empty arguments, `stop` last:
// each gets exactly one reply, none is a placeholder's, and the hub stops
// only at the end.
TEST_F(ControlHub, EveryRequestWithEmptyArgumentsGetsOneReply) {
    auto c = client();
    for (const auto& entry : table::REQUESTS) {
        if (entry.stream || entry.retired || entry.number == table::STOP.number) continue;
        SCOPED_TRACE(std::string(entry.name));
        auto m = velkaron_interface::typed::request_message(entry, table::NoArgs{});
        ASSERT_TRUE(m);
        const auto got = ask(c, *m);
        EXPECT_EQ(std::string::npos, got.text.find("does not answer")) << got;
        EXPECT_NE(99u, got.status) << got;
        ASSERT_FALSE(hub->stopping.get());
    }
    // Nothing was left over from any of them: the next reply is hello's.
    EXPECT_EQ(0u, ask(c, request<table::HelloArgs>()).status);
    auto stop = velkaron_interface::typed::request_message(table::STOP, table::NoArgs{});
    ASSERT_TRUE(stop);
    EXPECT_EQ(0u, ask(c, *stop).status);
    EXPECT_TRUE(eventually([&] { return hub->stopping.get(); }));
}

// Routines of a test: hello answers with a reply of the limit, me with one
// byte more; devices waits until released.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> finished{false};
};
Gate* gate = nullptr;

asio::awaitable<Bytes> at_limit(const velkarond::control::typed::Hub&,
                                velkaron_interface::typed::Walk&, std::span<const std::uint8_t>) {
    co_return velkarond::control::typed::answered(table::HELLO,
                                                  hello_reply_of(transport::LIMIT));
}
asio::awaitable<Bytes> over_limit(const velkarond::control::typed::Hub&,
                                  velkaron_interface::typed::Walk&, std::span<const std::uint8_t>) {
    co_return velkarond::control::typed::answered(table::ME, hello_reply_of(transport::LIMIT + 1));
}
asio::awaitable<Bytes> slow(const velkarond::control::typed::Hub&, velkaron_interface::typed::Walk&,
                            std::span<const std::uint8_t>) {
    while (!gate->open.load()) co_await velkaron_platform::timer::sleep(1ms);
    gate->finished = true;
    co_return velkarond::control::typed::answered(table::DEVICES, hello_reply_of(100));
}

class ControlHubTestRoutines : public ControlHub {
  protected:
    Answerers answerers() override {
        rows.assign(velkarond::control::typed::ANSWERERS.begin(),
                    velkarond::control::typed::ANSWERERS.end());
        for (auto& row : rows) {
            if (row.number == table::HELLO.number) row.routine = &at_limit;
            if (row.number == table::ME.number) row.routine = &over_limit;
            if (row.number == table::DEVICES.number) row.routine = &slow;
            if (row.number == table::STOP.number) row.routine = nullptr;
        }
        return rows;
    }
    void SetUp() override {
        gate = &g;
        ControlHub::SetUp();
    }
    void TearDown() override {
        ControlHub::TearDown();
        gate = nullptr;
    }
    std::vector<Answerer> rows;
    Gate g;
};

TEST_F(ControlHubTestRoutines, AReplyOfTheLimitPassesAndOneByteMoreIsStatusFour) {
    auto c = client();
    send(c, request<table::HelloArgs>());
    const auto whole = message(c);
    EXPECT_EQ(transport::LIMIT, whole.size());
    EXPECT_EQ(Replied{}, replied(whole));
    EXPECT_EQ((Replied{4, "the answer to me would be 262145 bytes, and a message is at most 262144"}),
              ask(c, request<table::MeArgs>()));
    EXPECT_EQ((Replied{1, "internal: stop has no answer"}), ask(c, request<table::StopArgs>()));
}

TEST_F(ControlHubTestRoutines, AClientLeavingMidAnswerLeavesNoLogLine) {
    ControlLog log;
    // The accept loop takes its shares of the hub when it first runs, which
    // may be after the fixture returned: a client answered first proves it
    // runs, and stays open so that its own connection's shares stay counted.
    auto settled = client();
    send(settled, request<table::HelloArgs>());
    ASSERT_EQ(transport::LIMIT, message(settled).size());
    const auto shares = hub.use_count();
    {
        auto c = client();
        send(c, request<table::DevicesArgs>());
        ASSERT_TRUE(eventually([&] { return hub.use_count() > shares; }));
    }
    g.open = true;
    ASSERT_TRUE(eventually([&] { return g.finished.load(); }));
    // The connection has ended once it let go of its share of the hub.
    ASSERT_TRUE(eventually([&] { return hub.use_count() == shares; }));
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

}  // namespace
