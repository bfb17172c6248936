// Many clients at once: 500 control connections asking for the status and
// the inspection views while a catch-up runs, every one answered; the
// daemon's resident memory before and after is printed.

#include <atomic>

#include "platform/runtime.hpp"
#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using ManyClients = Bed;

TEST_F(ManyClients, FiveHundredAtOnceDuringACatchUpAreAllAnswered) {
    const Two two = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    Device& desk = two.desk;
    Device& laptop = two.laptop;
    // The laptop is down while the desk makes its 1000 renames, so it has them all still to fetch
    // when it starts; that is the catch-up the clients meet.
    ASSERT_EQ(laptop.stop(), "");
    const std::string key = own_key(desk);
    for (int n = 0; n < 1000; ++n) ASSERT_TRUE(rename(desk, key, "Desk " + std::to_string(n)).has_value());

    ASSERT_EQ(laptop.start(), "");
    Heads laptop_heads(laptop);
    ASSERT_TRUE(laptop_heads.grant());
    // The two inspection requests carry this token and the status request does not, so the grant
    // comes before the messages are encoded.
    const auto token = *laptop_heads.token();
    const std::uint64_t before = laptop.rss_kib();

    // Three kinds of request, each message made once.
    table::InspectArgs overview;
    overview.token = token;
    table::InspectIdentityArgs identity;
    identity.token = token;
    const std::vector<velkaron_interface::typed::Bytes> messages{
        *table::Ask<table::StatusArgs>::encode({}), *table::Ask<table::InspectArgs>::encode(overview),
        *table::Ask<table::InspectIdentityArgs>::encode(identity)};

    constexpr int clients = 500;
    velkaron_platform::runtime::Runtime runtime(2, "many-clients");
    auto handle = runtime.handle();
    std::atomic<int> answered{0};
    // One slot for each client, made before the first task starts: the tasks write to different
    // strings and the vector does not grow, so no lock is needed.
    std::vector<std::string> failures(clients);
    std::vector<velkaron_platform::runtime::Task<int>> tasks;
    const auto socket = laptop.socket();
    for (int i = 0; i < clients; ++i) {
        tasks.push_back(handle.spawn([&, i]() -> asio::awaitable<int> {
            // The kinds go round by the client's number: 0 asks for the status, 1 for the
            // overview, 2 for the identity, 3 for the status again, which makes 167, 167 and 166
            // of the 500.
            const auto& message = messages[i % messages.size()];
            auto reply = co_await velkarond::control::asking(handle, socket, message);
            if (!reply) {
                failures[i] = reply.error().message();
                co_return 0;
            }
            // An answer can arrive and still be a refusal, so a client counts only once its reply
            // reads as a record.
            auto r = velkaron_interface::typed::reply_record(*reply);
            if (!r) {
                failures[i] = "refused";
                co_return 0;
            }
            ++answered;
            co_return 1;
        }));
    }
    // The tasks hold references to this function's locals, so each is joined before the failures
    // are read and before the function ends.
    for (auto& t : tasks) (void)handle.block_on(t.join());
    const std::uint64_t after = laptop.rss_kib();
    std::cout << "resident memory of the daemon: " << before << " KiB before, " << after << " KiB after "
              << clients << " clients\n";
    std::string first_failure;
    for (const auto& f : failures) {
        if (!f.empty()) {
            first_failure = f;
            break;
        }
    }
    EXPECT_EQ(answered.load(), clients) << first_failure;

    std::vector<Heads> heads{Heads(desk), Heads(laptop)};
    std::string shown;
    EXPECT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;
    EXPECT_EQ(entries_held(laptop), entries_held(desk));
}

}  // namespace
