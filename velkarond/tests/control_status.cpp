// The status reply and first setup, asked of a running hub through raw
// clients and the program's own client.
#include <string>
#include <vector>

#include "interface/client.hpp"
#include "interface/reference.hpp"
#include "velkarond/control/ask.hpp"
#include "velkarond/control/setup_steps.hpp"
#include "velkarond/control/status.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace {

namespace control = velkarond::control;
using velkaron_crypto::bip39::SecretText;

// Talks to the fixture's hub over its socket, with a new connection for each asked() call. The
// helpers build on one another: status(), begin() and finish() go through asked(), which sorts a
// reply into the expected record or a refusal.
class ControlStatus : public ControlHub {
  protected:
    // R is named by the caller because it appears only in the result. The name tells the reader
    // which request's reply it is decoding.
    template <class R, class A>
    std::expected<R, Replied> asked(const A& args, std::string_view name) {
        auto c = client();
        send(c, request(args));
        const Bytes m = message(c);
        auto r = velkaron_interface::typed::read_reply_into<R>(name, m);
        // A message that does not read as R is read again from the same bytes as a plain status
        // and text, which is how a refusal reaches the test.
        if (!r) return std::unexpected(replied(m));
        return std::move(*r);
    }
    table::StatusReply status(table::StatusArgs args = {}) {
        auto r = asked<table::StatusReply>(args, "status");
        // The helper has to return a reply, so a refusal is thrown; gtest reports the exception as
        // a failure of the running test.
        if (!r) throw std::runtime_error("status refused: " + r.error().text);
        return std::move(*r);
    }
    // Setup-finish with the words at the given positions, capitalised.
    std::expected<table::SetupFinishReply, Replied> finish(const table::SetupBeginReply& begun,
                                                           std::size_t first, std::size_t second) {
        // Upper case here and the leading spaces on the second word check that answers are
        // compared without regard to case or outer blanks.
        const auto upper = [](std::string_view w) {
            std::string out(w);
            for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return SecretText(std::move(out));
        };
        table::SetupFinishArgs args;
        // The answers are an optional list, so the list must exist before words are added to it.
        args.answers.emplace();
        // There are two steps of lookup: first and second index ask, and ask holds positions in
        // words. Passing 1, 0 therefore sends the right words in the wrong order, and at() throws
        // if an index is out of range.
        args.answers->push_back(upper(begun.words.at(begun.ask.at(first)).view()));
        args.answers->push_back(upper(std::string("  ") + std::string(begun.words.at(begun.ask.at(second)).view())));
        args.name = "Ada Lovelace";
        // The outer blanks should go and the inner tab should stay, so the reply is expected to
        // say "Study\tdesk".
        args.device = " Study\tdesk ";
        return asked<table::SetupFinishReply>(args, "setup-finish");
    }
    table::SetupBeginReply begin() {
        auto r = asked<table::SetupBeginReply>(table::SetupBeginArgs{}, "setup-begin");
        if (!r) throw std::runtime_error("setup-begin refused: " + r.error().text);
        return std::move(*r);
    }
};

// Before setup the status must still be answered in full, with the identity and pairing absent and
// the lists empty. The second half checks which requests are refused in that state.
TEST_F(ControlStatus, AFreshDevice) {
    const auto s = status();
    EXPECT_FALSE(s.files_ready);
    EXPECT_FALSE(s.identity);
    EXPECT_FALSE(s.identity_id);
    EXPECT_TRUE(s.spaces.empty());
    EXPECT_TRUE(s.devices.empty());
    EXPECT_EQ(s.conflicts, 0u);
    EXPECT_TRUE(s.read_markers);
    EXPECT_FALSE(s.removed);
    EXPECT_FALSE(s.pairing);
    EXPECT_FALSE(s.hosts);
    EXPECT_FALSE(s.copies);
    EXPECT_FALSE(s.mount) << "this run mounts nothing";
    EXPECT_EQ(s.home, paths.data_dir.string());
    EXPECT_EQ(s.listen, "127.0.0.1:0");
    EXPECT_EQ(s.retention, "full");
    EXPECT_EQ(s.not_saved, 0u);
    EXPECT_EQ(s.not_saved_undone, 0u);
    EXPECT_FALSE(s.pending_changes);
    EXPECT_FALSE(s.more);
    EXPECT_FALSE(s.next);
    EXPECT_FALSE(s.bluetooth.on);
    EXPECT_EQ(s.bluetooth.available, false);
    EXPECT_EQ(s.bluetooth.why_not, std::optional<std::string>("Bluetooth is not built for this system yet"));
    EXPECT_FALSE(s.router.on);
    EXPECT_EQ(s.progress.bytes_fetched, 0u);
    EXPECT_EQ(s.carrying_calls, 0u);
    EXPECT_FALSE(s.inspection.on);

    // Nothing of the files folder without an identity.
    auto c = client();
    // Requests about the files folder name the commands that help, while renaming a device is
    // refused in shorter words. Listing the devices is no error at all: Replied{} is the plain
    // success. All of them go over one connection.
    const Replied nobody{1, "this device does not belong to anyone yet: run `velkaron init` or `velkaron pair`"};
    EXPECT_EQ(ask(c, request(table::ConflictsArgs{})), nobody);
    EXPECT_EQ(ask(c, request(table::DebugTreeArgs{})), nobody);
    table::DeviceRenameArgs rename;
    rename.device = velkaron_interface::typed::Reference::text("desk");
    rename.name = "Desk";
    EXPECT_EQ(ask(c, request(rename)), (Replied{1, "this device does not belong to anyone"}));
    EXPECT_EQ(ask(c, request(table::DevicesArgs{})), Replied{});
}

TEST_F(ControlStatus, UptimeIsWholeSecondsOfTheGivenClock) {
    // The clock is passed in, so no waiting is needed. 2999 ms are 2 whole seconds, not 3 by
    // rounding.
    EXPECT_EQ(control::status_reply(*hub, hub->started + std::chrono::milliseconds(2999)).uptime_s, 2u);
    // A clock five seconds before the start gives 0; an unsigned difference would otherwise wrap
    // to a huge number.
    EXPECT_EQ(control::status_reply(*hub, hub->started - std::chrono::seconds(5)).uptime_s, 0u);
}

// A status longer than one message comes in pages, one connection each,
// joined in order by the program's own client.
TEST_F(ControlStatus, ALongStatusIsJoinedFromPages) {
    // Counting from 100,000 makes every name the same length, 28 characters, so the list holds
    // 336,000 characters of text, more than one reply carries.
    std::vector<std::string> peers;
    for (int i = 0; i < 12'000; ++i) peers.push_back("peer-" + std::to_string(100'000 + i) + ".example.org:7171");
    hub->config()->peers = peers;
    // The pages object makes the request for each page and collects the replies. done() is called
    // on an rvalue, so the collected status is moved out and pages is finished with afterwards.
    velkaron_interface::client::Pages<table::StatusArgs, table::StatusReply> pages(table::STATUS, {});
    ASSERT_TRUE(control::ask(paths.socket, pages));
    auto joined = std::move(pages).done();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->peers, peers);
    EXPECT_FALSE(joined->more);

    // A single raw request shows what the joining client hides: a part of the list, the more flag
    // and the place to go on from.
    const auto first = status({});
    EXPECT_TRUE(first.more);
    ASSERT_TRUE(first.next);
    EXPECT_LT(first.peers.size(), peers.size());
    // next counts the items already given. This device has no devices or spaces to list, so the
    // peers are the only items and the two numbers agree.
    EXPECT_EQ(*first.next, first.peers.size());
}

// Shows which pairing states appear in the status. Idle and joined show nothing, and the others
// fill only the fields that belong to them.
TEST(ControlStatusParts, PairingAsShown) {
    struct Case {
        const char* what;
        control::PairStatus status;
        std::optional<table::Pairing> shown;
    };
    // Builds the expected record. The arguments after the state are admin, code, error and power,
    // and {} leaves a field absent, which differs from an empty text.
    const auto pairing = [](std::string state, std::optional<std::string> admin, std::optional<std::string> code,
                            std::optional<std::string> error, std::optional<std::string> power) {
        table::Pairing p;
        p.state = std::move(state);
        p.admin = std::move(admin);
        p.code = std::move(code);
        p.error = std::move(error);
        p.power = std::move(power);
        return p;
    };
    // The number in PairJoining becomes a word: 1 is "device", 2 is "admin", and an unknown one
    // such as 3 leaves the power absent while the rest is still shown.
    const Case cases[] = {
        {"idle", control::PairIdle{}, std::nullopt},
        {"showing", control::PairShowing{"12-34"}, pairing("showing", {}, "12-34", {}, {})},
        {"joining 1", control::PairJoining{"Laptop", 1}, pairing("joining", "Laptop", {}, {}, "device")},
        {"joining 2", control::PairJoining{"Laptop", 2}, pairing("joining", "Laptop", {}, {}, "admin")},
        {"joining 3", control::PairJoining{"Laptop", 3}, pairing("joining", "Laptop", {}, {}, {})},
        {"joined", control::PairDone{}, std::nullopt},
        {"failed", control::PairFailed{"the code was wrong"}, pairing("failed", {}, {}, "the code was wrong", {})},
    };
    for (const auto& c : cases) EXPECT_EQ(control::pairing_shown(c.status), c.shown) << c.what;
}

TEST(ControlStatusParts, AlwaysOnDropsOnlyRepeatsInARow) {
    using V = std::vector<std::string>;
    // An entry is compared only with the one before it, so the later run of "a" after "b" is kept
    // once: a a b a a a becomes a b a.
    EXPECT_EQ(control::without_repeats(V{"a", "a", "b", "a", "a", "a"}), (V{"a", "b", "a"}));
    EXPECT_EQ(control::without_repeats(V{}), V{});
    // The comparison is exact, so entries that differ in case both stay.
    EXPECT_EQ(control::without_repeats(V{"A", "a"}), (V{"A", "a"}));
}

TEST(ControlStatusParts, PositionsAreDistinctAndAscending) {
    // Each byte is taken modulo 24, and when both give the same position the second moves on by 7.
    // 5 and 29 both give 5, so the pair is 5 and 12.
    EXPECT_EQ(control::positions(5, 29, 24), (std::array<std::uint64_t, 2>{5, 12}));
    EXPECT_EQ(control::positions(29, 5, 24), (std::array<std::uint64_t, 2>{5, 12}));
    EXPECT_EQ(control::positions(3, 3, 24), (std::array<std::uint64_t, 2>{3, 10}));
    // Here the step wraps: 20 + 7 = 27 gives 3, and sorting puts the 3 first.
    EXPECT_EQ(control::positions(20, 20, 24), (std::array<std::uint64_t, 2>{3, 20}));
    // All 65,536 pairs of bytes are tried. Strictly ascending positions are also distinct, so the
    // two checks cover the whole rule.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const auto p = control::positions(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), 24);
            ASSERT_LT(p[0], p[1]);
            ASSERT_LT(p[1], 24u);
        }
}

// First setup end to end: words refused in the wrong order, a retry, the
// identity installed and taken up, and the status showing it.
TEST_F(ControlStatus, FirstSetupOverRequests) {
    // A finish before any begin is refused for that reason, even though it carries no answers
    // either.
    EXPECT_EQ(asked<table::SetupFinishReply>(table::SetupFinishArgs{}, "setup-finish").error(),
              (Replied{1, "nothing is being set up"}));

    const auto first = begin();
    ASSERT_EQ(first.words.size(), 24u);
    ASSERT_EQ(first.ask.size(), 2u);
    EXPECT_LT(first.ask[0], first.ask[1]);
    // A second begin replaces the words.
    const auto begun = begin();
    // The words are random, so the old answers could by chance fit the new ones. They would then
    // be accepted and end the setup, so the refusal is expected only when at least one of them
    // differs.
    if (first.words[first.ask[0]].view() != begun.words[begun.ask[0]].view() ||
        first.words[first.ask[1]].view() != begun.words[begun.ask[1]].view()) {
        EXPECT_EQ(finish(first, 0, 1).error(), (Replied{1, "that does not match; check what you wrote down"}));
    }
    // The same caution for swapped answers: if both asked words are equal, swapping them changes
    // nothing. A refusal must leave the setup in place, because the correct answers below go to
    // this same begin.
    if (begun.words[begun.ask[0]].view() != begun.words[begun.ask[1]].view()) {
        EXPECT_EQ(finish(begun, 1, 0).error(), (Replied{1, "that does not match; check what you wrote down"}));
    }
    auto done = finish(begun, 0, 1);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->device, "Study\tdesk");
    EXPECT_EQ(done->name, "Ada Lovelace");
    // Success uses up the setup, so the same correct answers no longer find one.
    EXPECT_EQ(finish(begun, 0, 1).error(), (Replied{1, "nothing is being set up"}));

    const auto s = status();
    ASSERT_TRUE(s.identity_id);
    EXPECT_EQ(s.identity, velkaron_interface::short_id(*s.identity_id));
    EXPECT_TRUE(s.files_ready);
    EXPECT_EQ(s.name, "Study\tdesk");
    ASSERT_EQ(s.devices.size(), 1u);
    EXPECT_TRUE(s.devices[0].this_);
    EXPECT_EQ(s.devices[0].power, "admin");
    std::vector<std::string> kinds;
    for (const auto& space : s.spaces) kinds.push_back(space.kind);
    // Sorted because the order of the spaces is not part of what is checked.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"account", "files"}));
    for (const auto& space : s.spaces) {
        // Setup itself writes the first entries of both spaces, and every one of them must be
        // valid with none set aside.
        EXPECT_GT(space.entries, 0u);
        EXPECT_EQ(space.valid, space.entries);
        EXPECT_EQ(space.set_aside, 0u);
    }
    EXPECT_EQ(s.conflicts, 0u);

    // A first page of one item holds only this device.
    table::StatusArgs one;
    // The limit counts items over all the lists together, and devices come before spaces. The one
    // item is therefore this device, and the spaces are left to the page that starts at next = 1.
    one.limit = 1;
    const auto page = status(one);
    ASSERT_EQ(page.devices.size(), 1u);
    EXPECT_TRUE(page.devices[0].this_);
    EXPECT_TRUE(page.spaces.empty());
    EXPECT_TRUE(page.more);
    EXPECT_EQ(page.next, 1u);

    // Once an identity is held, setup-begin is refused and reload changes nothing.
    EXPECT_EQ(asked<table::SetupBeginReply>(table::SetupBeginArgs{}, "setup-begin").error().status, 1u);
    // Kept to show that a reload after setup leaves the same identity in place.
    const auto id = hub->core()->identity->log.id();
    EXPECT_TRUE(asked<table::Done>(table::ReloadArgs{}, "reload"));
    EXPECT_EQ(hub->core()->identity->log.id(), id);
}

// The random source decides the positions; the slot keeps them.
TEST_F(ControlStatus, SetupBeginWithGivenRandomBytes) {
    // Calls the function directly, since a request has no way to pass a random source. Only the
    // first two bytes are set; 5 and 29 clash at 5 and give 5 and 12, as in the test of positions.
    auto begun = control::setup_begin(*hub, [](std::span<std::uint8_t> out) {
        out[0] = 5;
        out[1] = 29;
    });
    ASSERT_TRUE(begun) << begun.error().full();
    EXPECT_EQ(begun->ask, (std::vector<std::uint64_t>{5, 12}));
    // The hub is running, so the slot is read under its mutex. The lock is taken only after
    // setup_begin has returned.
    std::lock_guard g(hub->setup_mutex);
    ASSERT_TRUE(hub->setup_slot);
    EXPECT_EQ(hub->setup_slot->ask, (std::array<std::uint64_t, 2>{5, 12}));
}

}  // namespace
