// The status of a recovery and the refusals of its finish over records
// written by the test on hubs of this process: the answer of a recovery
// under way with no helper, of a recovery put in effect whose finish
// stopped after installing (the taking up, which also renews the secrets
// the lost devices knew), and of no recovery under way; and the refusals
// of a finish in their order, each leaving the files as they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "encoding/text.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/recovering/finishing.hpp"
#include "velkarond/recovering/status.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/helper_fixture.hpp"
#include "velkarond/tests/recovering_disk.hpp"

namespace {

namespace recovering_status {

namespace recovering = velkarond::recovering;
using velkaron_encoding::text::hex;
using Key32 = std::array<std::uint8_t, 32>;

using recovering_disk::on_disk;

using recovering_disk::secrets_named;

// Works with two hubs on one runtime: the base's hub, which has no identity, and owned, which a
// test starts when it needs a device that has one. Records are written straight to disk, and the
// requests are then asked of the hub that finds them there.
class RecoveringStatus : public MainHub {
  protected:
    // The second hub is stopped while the base's runtime still runs, since stopping its helpers is
    // a coroutine that on_main has to carry out. A test that did not start it goes straight to the
    // base's teardown.
    void TearDown() override {
        if (owned) {
            on_main(velkarond::helper::stop_all(owned));
            owned->endpoint.close();
            owned.reset();
        }
        MainHub::TearDown();
    }

    // A record of new words for `person`, with two forgotten keys: one of
    // 64 digits and one of 15, which reads as no key.
    recovering::Under record_for(std::optional<Key32> person) {
        const auto words = velkaron_crypto::bip39::RecoveryPhrase::generate().to_words();
        auto r = recovering::Under::with_words(words.view());
        if (person) r.identity = hex(*person);
        r.forgotten = {hex(lost), std::string(15, 'c')};
        return r;
    }
    // The save is made under the lock that guards the record in this process, so that it cannot
    // cross a hub's own use of the file. The lock is released on return, before the caller asks
    // for anything.
    void write(Daemon& on, const recovering::Under& r) {
        auto held = velkarond::daemon::lock(recovering::RECOVERING);
        ASSERT_TRUE(recovering::save(on, r));
    }
    // A failed status marks the test failed and gives an empty reply, so that the caller's checks
    // can go on without reading a value that is not there.
    velkaron_interface::table::RecoverReply shown(const std::shared_ptr<Daemon>& on) {
        auto reply = on_main(recovering::status(on));
        EXPECT_TRUE(reply) << reply.error().message();
        return reply ? std::move(*reply) : velkaron_interface::table::RecoverReply{};
    }
    // An empty text stands for a finish that went through, which matches none of the expected
    // refusals.
    std::string refusal(const std::shared_ptr<Daemon>& on, bool without_account = false) {
        auto finished = on_main(recovering::finish(on, without_account, 5));
        EXPECT_FALSE(finished);
        return finished ? std::string() : finished.error().message();
    }

    // A hub that has an identity of its own, as a finish leaves it once it
    // installed: set up on disk, then started.
    void start_owned() {
        // A failing ASSERT leaves just this method and not the test that called it, so a caller
        // has to check owned before using it.
        auto prepared = velkarond::setup::prepare(owned_paths);
        ASSERT_TRUE(prepared) << prepared.error().message();
        ASSERT_TRUE(velkarond::setup::install(owned_paths, std::move(*prepared), velkarond::config::Config::defaults(),
                                              "N"));
        auto started = start_hub(runtime, owned_paths);
        ASSERT_TRUE(started) << started.error().message();
        owned = *started;
    }

    const Key32 person{0xa1, 0xa2};
    // Nine bytes are set although replies carry eight: the key 10 11 ... 17 18 is shown as
    // 1011121314151617, and the ninth byte would give away a reply that was not cut.
    const Key32 lost{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    TempDir owned_dir;
    velkarond::paths::Paths owned_paths = velkarond::paths::Paths::inside(owned_dir.path());
    std::shared_ptr<Daemon> owned;
};

TEST_F(RecoveringStatus, UnderWayWithoutAHelperShowsTheWordsFingerprintAndNothingCounted) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "with an entry" : "without an entry");
        auto r = record_for(person);
        // These two bytes are enough to turn asked true; the other answers stay the same as
        // without an entry.
        if (asked) r.entry = "00ff";
        write(*hub, r);
        const auto reply = shown(hub);
        EXPECT_TRUE(reply.under_way);
        EXPECT_EQ(reply.asked, asked) << "the entry is asked for as soon as it is written";
        EXPECT_EQ(reply.helper, false);
        EXPECT_EQ(reply.held, 0u);
        // Guardians' acts are counted over what a helper has gathered. There is no helper here, so
        // even the policy's own numbers, guardians and threshold, stay at zero.
        for (const auto& count : {reply.confirmed, reply.endorsed, reply.guardians, reply.proposed, reply.threshold}) {
            EXPECT_EQ(count, 0u);
        }
        EXPECT_EQ(reply.in_effect, false);
        const auto phrase = recovering::phrase_of(r);
        ASSERT_TRUE(phrase);
        // Worked out from the words the test itself wrote, so the reply has to come from this
        // record.
        EXPECT_EQ(reply.fingerprint, recovering::the_fingerprint(*hub, *phrase));
        EXPECT_EQ(reply.identity, person);
        ASSERT_TRUE(reply.lost_devices);
        ASSERT_EQ(reply.lost_devices->size(), 1u) << "a key of 15 digits is left out";
        // Eight bytes of the key are 16 hex digits, hence the cut.
        EXPECT_EQ(hex(reply.lost_devices->front().key), hex(lost).substr(0, 16));
        EXPECT_FALSE(reply.lost_devices->front().name);
        // Words, finished and the devices to pair again belong to the answer after a finish;
        // showing the words while the recovery is under way would give them out too early.
        EXPECT_FALSE(reply.words);
        EXPECT_FALSE(reply.finished);
        EXPECT_FALSE(reply.pair_again);
    }

    // Words that do not read are the one failure of the request.
    {
        // The block releases the lock before the status is asked for.
        auto held = velkarond::daemon::lock(recovering::RECOVERING);
        std::ofstream(paths.recovering()) << R"({"words":"not words at all"})";
    }
    auto failed = on_main(recovering::status(hub));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("the recovery under way: ")) << failed.error().message();
}

TEST_F(RecoveringStatus, NoRecoveryUnderWayShowsWhatTheFinishedOneLeft) {
    const auto none = shown(hub);
    EXPECT_FALSE(none.under_way);
    EXPECT_FALSE(none.fingerprint);
    EXPECT_FALSE(none.words);
    // The lists are present and empty, which says that there is nothing to show; the fingerprint
    // and the words are absent, because they belong to a recovery this hub does not have.
    ASSERT_TRUE(none.lost_devices && none.kept_changes);
    EXPECT_TRUE(none.lost_devices->empty());
    EXPECT_TRUE(none.kept_changes->empty());
    ASSERT_TRUE(none.pair_again && none.not_heard);
    EXPECT_TRUE(none.pair_again->empty());
    EXPECT_TRUE(none.not_heard->empty());
    EXPECT_FALSE(none.lost_at);

    recovering::Recovered left;
    // Three digits cannot be whole bytes, so "abc" is passed over and one of the two keys is
    // listed.
    left.pair_again = {hex(lost), "abc"};
    left.forgotten = {hex(lost)};
    left.lost_at = 1234;
    left.handing = recovering::Handing{
        .identity = hex(person),
        .root = hex(Key32{7}),
        .port = std::nullopt,
        .guardians = {{.persona = hex(Key32{8}), .space = hex(Key32{9}), .person = std::nullopt}}};
    // This is the record of a finished recovery, a file apart from the one of a recovery under
    // way, so under_way stays false although there is something to show.
    recovering::save_recovered(paths, left);
    const auto reply = shown(hub);
    EXPECT_FALSE(reply.under_way);
    EXPECT_EQ(reply.lost_at, 1234u);
    ASSERT_TRUE(reply.pair_again);
    ASSERT_EQ(reply.pair_again->size(), 1u) << "a key of odd length is left out";
    EXPECT_EQ(hex(reply.pair_again->front().key), hex(lost).substr(0, 16));
    EXPECT_EQ(reply.not_heard, std::vector<std::string>{"a guardian"})
        << "a persona no policy names, with no person, is a guardian";
    EXPECT_FALSE(reply.finished);
    EXPECT_FALSE(reply.helper);
}

// An installed identity beside a record marked as finishing is what a finish leaves when it stops
// between installing and tidying up. The next status completes that work, so asking is not a mere
// reading here: it changes the secrets and removes the record.
TEST_F(RecoveringStatus, TakingUpAfterAFinishThatStoppedRenewsTheSecretsAndEndsTheRecovery) {
    start_owned();
    ASSERT_TRUE(owned);
    // There has to be exactly one to begin with, so that the later count can tell replacing from
    // adding.
    const auto discovery_before = secrets_named(*owned, "discovery");
    ASSERT_EQ(discovery_before.size(), 1u);
    auto r = record_for(person);
    r.finishing = true;
    write(*owned, r);

    // A finish is refused at once: the device has the recovered identity.
    const auto before = on_disk(owned_paths);
    EXPECT_EQ(refusal(owned), "this device was recovered: look at the recovery to see your new recovery words");
    EXPECT_EQ(on_disk(owned_paths), before);

    // This one answer carries the new words. Its record is gone afterwards, so the answer that
    // follows has no words to give.
    const auto reply = shown(owned);
    EXPECT_FALSE(reply.under_way);
    EXPECT_EQ(reply.finished, true);
    ASSERT_TRUE(reply.words);
    EXPECT_EQ(reply.words->view(), r.words.view());
    ASSERT_TRUE(reply.pair_again);
    ASSERT_EQ(reply.pair_again->size(), 1u);
    EXPECT_EQ(hex(reply.pair_again->front().key), hex(lost).substr(0, 16));
    EXPECT_FALSE(reply.fingerprint);
    EXPECT_FALSE(reply.lost_devices);
    EXPECT_FALSE(fs::exists(owned_paths.recovering()));
    // What the lost devices knew is renewed: one discovery secret, a new one.
    const auto discovery_after = secrets_named(*owned, "discovery");
    // One secret that differs from the first: the old one was replaced and does not linger beside
    // the new.
    ASSERT_EQ(discovery_after.size(), 1u);
    EXPECT_NE(discovery_after, discovery_before);

    // The next status is the finished answer, without the words.
    const auto next = shown(owned);
    EXPECT_FALSE(next.under_way);
    EXPECT_FALSE(next.words);
    EXPECT_FALSE(next.finished);
    // The wording differs from the refusal above because the record that told of a recovery here
    // is gone.
    EXPECT_EQ(refusal(owned), "this device already belongs to someone. Nothing was changed.");
}

// Each record has what the earlier steps ask for and lacks the thing its own step asks for, so the
// message tells which step refused.
TEST_F(RecoveringStatus, FinishRefusalsComeInStepOrderAndChangeNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // the record's bytes; none: no file
        std::string refused;
    };
    auto no_person = record_for(std::nullopt);
    auto no_entry = record_for(person);
    auto no_helper = record_for(person);
    no_helper.entry = "00ff";
    // An entry without a person: the refusal can then come from the missing person alone, and it
    // shows that the person is asked for before the entry.
    no_person.entry = "00ff";
    // The text is copied into a string within the statement, while the temporary that owns the
    // viewed bytes is still alive.
    const auto text = [](const recovering::Under& r) { return std::string(recovering::under_text(r).view()); };
    const std::vector<Case> cases = {
        {"no record", std::nullopt, "no recovery is under way here; start one with a guardian's invitation"},
        {"words that do not read", R"({"words":"not words","identity":null,"entry":"00","forgotten":[],"finishing":false})",
         "the recovery under way: "},
        {"no person, an entry", text(no_person), "no guardian has been reached yet"},
        {"no entry", text(no_entry), "no guardian has proposed your recovery yet; wait for one, or bring another's invitation"},
        {"no helper", text(no_helper), "the recovery helper is not running; try again in a moment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears what the previous case wrote. A file that is not there is no error for remove, so
        // the first case passes here as well.
        fs::remove(paths.recovering(), ec);
        if (c.text) {
            auto held = velkarond::daemon::lock(recovering::RECOVERING);
            std::ofstream(paths.recovering()) << *c.text;
        }
        // Taken after the record is written, so that the record itself is among the files that
        // must not change.
        const auto before = on_disk(paths);
        // The flag makes no difference to these refusals, and the second round meets the same
        // files as the first.
        for (const bool without_account : {false, true}) {
            const auto refused = refusal(hub, without_account);
            // Compared by its beginning, because the refusal for unreadable words goes on with the
            // reader's own text.
            EXPECT_TRUE(refused.starts_with(c.refused)) << refused;
        }
        EXPECT_EQ(on_disk(paths), before);
        // Neither a record of a finished recovery nor an identity: no refusal got as far as
        // installing.
        EXPECT_FALSE(fs::exists(paths.recovered()));
        EXPECT_FALSE(hub->core()->identity);
    }
}

}  // namespace recovering_status

}  // namespace
