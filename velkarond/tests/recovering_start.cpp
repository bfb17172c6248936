// Starting, extending and cancelling a recovery on a hub of this process
// without an identity: the refusals in their order and what each leaves
// on disk, the words kept across starts, the helper started once, the
// invitation the helper makes, and the cancel that leaves nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "contact/endpoint.hpp"
#include "contact/invitation.hpp"
#include "encoding/text.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/recovering/helping.hpp"
#include "velkarond/recovering/requests.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/helper_fixture.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace {

namespace recovering = velkarond::recovering;
using namespace std::string_literals;
using velkaron_contact::invitation::Invitation;
using velkaron_interface::Ref;
using Key32 = std::array<std::uint8_t, 32>;

// An invitation from a device nobody answers at; a recovery one when it
// names a person.
std::string invitation_text(std::optional<Key32> recovery) {
    // The parse result is dereferenced unchecked, so the literal has to stay a well-formed socket
    // address.
    auto at = velkaron_contact::endpoint::EndpointAddr::make(velkaron_link::carrier::CarrierKind::Udp,
                                                             *velkarond::parse_socket_addr("127.0.0.1:9"));
    auto invitation = Invitation::make(Key32{5}, Key32{9}, at.record());
    // Set after make, because the optional alone decides the kind: left empty, start refuses the
    // text as an ordinary invitation; filled, the value names the person to recover.
    invitation.recovery = recovery;
    return invitation.to_text();
}

// Runs the recovery coroutines to their end through on_main and then looks at the two traces a
// start can leave: the record's file and the helper the hub holds.
class RecoveringStart : public MainHub {
  protected:
    std::expected<recovering::Started, velkarond::Error> start(std::optional<std::string> code,
                                                               std::optional<Ref> identity = std::nullopt) {
        return on_main(recovering::start(hub, std::move(code), std::move(identity)));
    }
    // An absent file gives nullopt and an empty one gives "", so comparing two results also
    // notices a file that appeared or went.
    std::optional<std::string> file() {
        if (!fs::exists(paths.recovering())) return std::nullopt;
        return read_file(paths.recovering());
    }
    // When a start goes through against expectation, the check marks the test failed and an empty
    // text comes back, so error() is not read from a result that holds a value.
    std::string refusal(std::optional<std::string> code, std::optional<Ref> identity = std::nullopt) {
        auto started = start(std::move(code), std::move(identity));
        EXPECT_FALSE(started);
        return started ? std::string() : started.error().message();
    }
    // The helper is set and cleared from the hub's own threads, so the pointer is read under its
    // mutex. The answer is a snapshot and may be old once the lock is released.
    bool helper_running() {
        auto slot = velkarond::daemon::lock(hub->helper_mutex);
        return hub->recovery_helper != nullptr;
    }
    // The first byte is set and the other 31 are zero; the two people differ in that byte, which
    // is enough to tell their records apart.
    const Key32 alice{0xa1};
    const Key32 bob{0xb0};
};

// The cases share one hub, so each of them relies on the one before having left no record. A case
// that saved something would change what the next start meets, which is why file and helper are
// looked at after every refusal.
TEST_F(RecoveringStart, RefusalsBeforeTheSaveWriteNothing) {
    // 64 digits is the accepted length. The cases step to either side of it, substr(1) giving 63
    // and one more "a" giving 65, while 31 bytes of 0xaa come back in the message as 62 digits.
    const std::string hex(64, 'a');
    struct Case {
        const char* name;
        std::optional<std::string> code;
        std::optional<Ref> identity;
        std::string refused;
    };
    const std::string not_id = " is not an identity id (64 hex digits)";
    const std::vector<Case> cases = {
        {"garbage code", "not an invitation", std::nullopt, "that is not an invitation"},
        {"an ordinary invitation", invitation_text(std::nullopt), std::nullopt,
         "that is not a recovery invitation. Ask a guardian for one: their device makes it."},
        {"63 digits", std::nullopt, Ref(Ref::Hex{hex.substr(1)}), hex.substr(1) + not_id},
        {"65 digits", std::nullopt, Ref(Ref::Hex{hex + "a"}), hex + "a" + not_id},
        {"31 id bytes", std::nullopt, Ref(Ref::Id{std::vector<std::uint8_t>(31, 0xaa)}), std::string(62, 'a') + not_id},
        {"a name", std::nullopt, Ref(Ref::Name{"alice"}), "alice" + not_id},
        {"the code before the identity", "nonsense", Ref(Ref::Name{"alice"}), "that is not an invitation"},
        {"an invitation for someone else", invitation_text(alice), Ref(Ref::Id{{bob.begin(), bob.end()}}),
         "that invitation is for someone else"},
    };
    // Where both arguments are bad, the message shows which was looked at first: "nonsense" with
    // the name "alice" is refused for the code. In the last case each argument is good alone and
    // the two disagree, alice against bob.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.code, c.identity), c.refused) << c.name;
        EXPECT_FALSE(file()) << c.name;
        EXPECT_FALSE(helper_running()) << c.name;
    }
    // An invitation needs a record to belong to; asking for one without it must not create the
    // record as a side effect.
    auto invited = on_main(recovering::invite(hub, std::nullopt));
    ASSERT_FALSE(invited);
    EXPECT_EQ(invited.error().message(), "no recovery is under way here: start one first");
    EXPECT_FALSE(file());
}

TEST_F(RecoveringStart, ASecondStartKeepsTheWordsAndAnotherPersonIsRefused) {
    // Set up before the first start, so that the count at the end covers every start of this test.
    velkarond_test::LogCapture lines({"velkarond::helper"}, spdlog::level::info, 64, true);
    auto first = start(std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    // With neither code nor identity given, the recovery begins without knowing whom it is for.
    EXPECT_FALSE(first->identity);
    EXPECT_TRUE(helper_running());
    const auto record = recovering::load(*hub);
    ASSERT_TRUE(record);
    EXPECT_TRUE(velkaron_crypto::bip39::RecoveryPhrase::parse(record->words.view()));
    // 23 blanks separate 24 words.
    EXPECT_EQ(std::ranges::count(record->words.view(), ' '), 23);
    // Worked out again from the words on disk, which shows that the reply and the saved record
    // speak of the same phrase.
    EXPECT_EQ(first->fingerprint, recovering::the_fingerprint(*hub, *recovering::phrase_of(*record)));

    // The helper makes an invitation that names nobody yet.
    auto invited = on_main(recovering::invite(hub, std::nullopt));
    ASSERT_TRUE(invited) << invited.error().message();
    EXPECT_EQ(invited->fingerprint, first->fingerprint);
    const auto code = Invitation::from_text(invited->code);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->recovery, Key32{});

    // The person given as an identity, then the same words again.
    const auto named = start(std::nullopt, Ref(Ref::Hex{"\0"s + velkaron_encoding::text::hex(bob) + " "}));
    // The id just given had a NUL byte before its 64 digits and a blank after them, and is still
    // accepted, so these are stripped before the digits are counted. The s suffix matters: as a
    // plain C string the literal would end at the NUL.
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(named->fingerprint, first->fingerprint);
    EXPECT_EQ(named->identity, bob);
    // Taken after bob was saved, so that the comparison below covers the person as well as the
    // words.
    const auto before = file();
    // The refusal is not the one for a guardian out of reach: the person is compared with the
    // record before anybody is dialled.
    EXPECT_EQ(refusal(invitation_text(alice)), "this device is recovering someone else; that is for another person");
    EXPECT_EQ(file(), before) << "the record still names bob";
    EXPECT_EQ(lines.containing(" started").size(), 1u) << "one helper for every start";
}

// Here the invitation passes the checks, so the record is saved and the helper started before the
// dialling fails. Both stay, and a later start goes on from them, unlike after the refusals that
// come before the save.
TEST_F(RecoveringStart, AGuardianNotReachedKeepsTheRecordAndItsPerson) {
    const auto refused = refusal(invitation_text(alice));
    // The rest of the message is the connection's own text, so the test compares the beginning
    // alone.
    EXPECT_TRUE(refused.starts_with("could not reach that guardian: ")) << refused;
    const auto record = recovering::load(*hub);
    ASSERT_TRUE(record);
    EXPECT_EQ(recovering::identity_of(*record), alice);
    EXPECT_TRUE(helper_running());
}

TEST_F(RecoveringStart, CancelLeavesNoRecordAndNoHelper) {
    EXPECT_FALSE(on_main(recovering::cancel(hub))) << "nothing to cancel";
    auto started = start(std::nullopt);
    ASSERT_TRUE(started) << started.error().message();
    // Checked before the cancel; otherwise the directory's absence afterwards would prove nothing.
    ASSERT_TRUE(fs::exists(paths.recovery_helper()));
    // A cancel answers with the fingerprint of the recovery it ended.
    EXPECT_EQ(on_main(recovering::cancel(hub)), started->fingerprint);
    EXPECT_FALSE(file());
    EXPECT_FALSE(helper_running());
    EXPECT_FALSE(fs::exists(paths.recovery_helper()));
}

TEST_F(RecoveringStart, AFileThatDoesNotReadIsNoRecovery) {
    // Without the directory the streams below would fail silently, and load would refuse for want
    // of a file instead of for its contents.
    fs::create_directories(paths.data_dir);
    for (const std::string text : {"", "{}", "{\"identity\":null}", "not json"}) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // load reads the file. Opening truncates, so nothing of the previous text remains.
        std::ofstream(paths.recovering()) << text;
        EXPECT_FALSE(recovering::load(*hub)) << text;
        auto invited = on_main(recovering::invite(hub, std::nullopt));
        ASSERT_FALSE(invited);
        EXPECT_EQ(invited.error().message(), "no recovery is under way here: start one first");
    }
    // Unreadable words are the recovery's fault, after the save.
    std::ofstream(paths.recovering()) << R"({"words":"not the words"})";
    // This file has the right shape, so load accepts it; the words are read as a phrase later, and
    // that is where the start fails.
    auto started = start(std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with("the recovery under way: ")) << started.error().message();
    // The failed start did not put new words in place of the ones it could not read.
    EXPECT_EQ(recovering::load(*hub)->words.view(), "not the words");
}

TEST_F(RecoveringStart, TwoStartsAtOnceStartOneHelper) {
    velkarond_test::LogCapture lines({"velkarond::helper"}, spdlog::level::info, 64, true);
    // The hub is a parameter because the coroutine frame keeps its own copy of parameters, while a
    // capture would live in the temporary closure.
    auto both = on_main([](std::shared_ptr<velkarond::daemon::Daemon> h) -> asio::awaitable<int> {
        // Both are spawned before either is joined, so they can overlap; joining the first before
        // spawning the second would test two starts in a row.
        auto one = h->runtime.spawn(recovering::start(h, std::nullopt, std::nullopt));
        auto two = h->runtime.spawn(recovering::start(h, std::nullopt, std::nullopt));
        auto a = co_await one.join();
        auto b = co_await two.join();
        // Each result has two layers: a tells whether the task could be joined, *a whether the
        // start succeeded. A sum of 2 means that neither start was refused because of the other.
        co_return (a && *a ? 1 : 0) + (b && *b ? 1 : 0);
    }(hub));
    EXPECT_EQ(both, 2);
    EXPECT_EQ(lines.containing(" started").size(), 1u);
    EXPECT_TRUE(helper_running());
}

TEST_F(RecoveringStart, AResumedRecoveryStartsTheSameHelperAndALeftHelperGoes) {
    auto started = start(std::nullopt);
    ASSERT_TRUE(started) << started.error().message();
    const auto identity = hub->recovery_helper->identity();
    ASSERT_TRUE(identity);
    // Stopping ends the helper and leaves its directory, which the resume needs; cancel is what
    // removes both.
    on_main(velkarond::helper::stop(hub));
    ASSERT_FALSE(helper_running());
    // As at the daemon's start: the helper comes back from its directory.
    recovering::resume(hub);
    // The resume returns before the helper is up, hence the waiting.
    ASSERT_TRUE(within(20s, [&] { return helper_running(); }));
    // An equal identity shows that the helper was loaded from its directory and not made anew.
    EXPECT_EQ(hub->recovery_helper->identity(), identity);

    // Without a record the directory left over goes and nothing starts.
    on_main(velkarond::helper::stop(hub));
    fs::remove(paths.recovering());
    ASSERT_TRUE(fs::exists(paths.recovery_helper()));
    recovering::resume(hub);
    // Looked at without waiting: the directory has to be gone by the time resume returns.
    EXPECT_FALSE(fs::exists(paths.recovery_helper()));
    EXPECT_FALSE(helper_running());
}

// A device that has an identity refuses, with or without a record.
class RecoveringSetUp : public ::testing::Test {
  protected:
    // The identity is installed on disk before the hub starts, because the hub has to find it
    // there to count as a device that belongs to someone.
    void SetUp() override {
        auto prepared = velkarond::setup::prepare(paths);
        ASSERT_TRUE(prepared) << prepared.error().message();
        ASSERT_TRUE(velkarond::setup::install(paths, std::move(*prepared), loopback_config(), "own"));
        auto started = start_hub(runtime, paths);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
    }
    void TearDown() override { stop_hub(hub, runtime); }

    // The order of these members matters: paths is built from dir, and destruction runs backwards,
    // so the hub and the runtime go before the directory they use.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "main-test"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
};

TEST_F(RecoveringSetUp, ADeviceWithAnIdentityRefusesToStartOrInvite) {
    const auto started = runtime.handle().block_on(recovering::start(hub, std::nullopt, std::nullopt));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "this device already belongs to someone. Nothing was changed.");
    EXPECT_FALSE(fs::exists(paths.recovering()));
    // With a record beside the identity the refusal changes: it now points to the recovery that
    // took place here.
    std::ofstream(paths.recovering()) << R"({"words":"w"})";
    const auto invited = runtime.handle().block_on(recovering::invite(hub, std::nullopt));
    ASSERT_FALSE(invited);
    EXPECT_EQ(invited.error().message(),
              "this device was recovered: look at the recovery to see your new recovery words");
    // "w" is no recovery phrase, yet the refusal did not complain of the words: the identity is
    // looked at first, and the record stays as it was.
    EXPECT_EQ(read_file(paths.recovering()), R"({"words":"w"})");
    // Its start goes on with no recovery, record or not.
    recovering::resume(hub);
    auto slot = velkarond::daemon::lock(hub->helper_mutex);
    EXPECT_FALSE(hub->recovery_helper);
}

}  // namespace
