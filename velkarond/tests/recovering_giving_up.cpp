// After a finished recovery, the person's word: giving up waiting for
// guardians who have not heard of this device, and undoing a change the
// lost devices confirmed before the recovery. Bob recovered on hub B; his
// device B2 is the lost one; alice (hub A) is his contact "someone".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "interface/table/guardians.hpp"
#include "velkarond/control/server.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/recovering/giving_up.hpp"
#include "velkarond/recovering/recovered.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/tests/control_socket.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace recovering_giving_up {

namespace recovering = velkarond::recovering;
namespace table = velkaron_interface::table;
using recovering::NotHeard;
using recovering::Recovered;
using velkaron_encoding::text::hex;

// No recovery is run here. A test writes a hand-made Recovered record into B's directory with
// put(), calls one of the two operations directly or through the control socket, and compares
// text() before and after. B2 stays unstarted unless kept_change_made() is called, because only
// the undo tests need a real change made by a lost device.
class RecoveringGivingUp : public PeopleHubs {
  protected:
    void SetUp() override {
        // The flag goes before the base SetUp, which could not see it if it were set afterwards.
        second = true;
        PeopleHubs::SetUp();
        b = start(pb);
        ASSERT_TRUE(b);
        auto served = velkarond::control::serve(b);
        ASSERT_TRUE(served) << served.error().message();
        server = std::move(*served);
    }
    void TearDown() override {
        // The listener closes before the helpers are stopped, so no new request comes in over the
        // socket while the hubs go down. Either pointer may be null: b2 is null in tests that
        // never start it and again after lose_b2().
        if (server.listener) server.listener->close();
        server = {};
        for (auto* h : {&b, &b2}) {
            if (*h) runtime.handle().block_on(velkarond::helper::stop_all(*h));
        }
        PeopleHubs::TearDown();
    }

    // Alice guards bob; the other guardian is no contact of his.
    NotHeard alices() const { return {hex(Key32{0xA1}), hex(Key32{0xA2}), hex(alice->log.id())}; }
    // None of these ids belongs to a contact of bob's, so the replies can give no name and call
    // this one "a guardian".
    static NotHeard others() { return {hex(Key32{0xB1}), hex(Key32{0xB2}), hex(Key32{0xB3})}; }

    // An empty list still produces a hand-over, only with nobody in it. A test that wants a record
    // without any hand-over has to reset `handing` itself.
    Recovered waiting_for(std::vector<NotHeard> guardians) const {
        Recovered r;
        r.forgotten = {lost()};
        r.finished_ms = velkarond::core::now_ms();
        r.handing = recovering::Handing{hex(bob->log.id()), std::string(64, 'c'), std::nullopt,
                                        std::move(guardians)};
        return r;
    }
    // The key comes from B2's key file and not from the hub, so this also works while b2 is null,
    // as it is when waiting_for() is called after lose_b2(). If the keys cannot be loaded the
    // result is an empty string.
    std::string lost() const {
        auto keys = velkarond::keys::Keys::load_or_create(pb2.device_key());
        return keys ? hex(keys->device.signing.public_key()) : std::string();
    }
    void put(const Recovered& r) { ASSERT_TRUE(recovering::write_recovered(pb, r)); }
    // Tests compare this whole text, so a change to any part of the record that is written out
    // shows up. A record that is absent or does not load reads as "none", which lets the same
    // comparison cover the case without a file.
    std::string text() const {
        const auto r = recovering::load_recovered(pb);
        return r ? recovering::recovered_text(*r) : std::string("none");
    }
    // Only the directory is made and no helper runs. The file in it lets a test tell a directory
    // left alone from one that was removed and made again.
    void helper_dir() {
        std::filesystem::create_directories(pb.recovery_helper());
        std::ofstream(pb.recovery_helper() / "left") << "x";
    }

    // This bypasses the control socket, so refusals come back in their raw form, starting with a
    // small letter. The same refusal read through ask() starts with a capital and carries a code.
    std::expected<recovering::Waiting, velkarond::Error> stop(bool all,
                                                              std::optional<std::string> who) {
        std::optional<velkaron_interface::Ref> ref;
        if (who) ref = velkaron_interface::Ref::Name{*who};
        return runtime.handle().block_on(recovering::stop_waiting(b, all, std::move(ref)));
    }
    std::expected<recovering::Undone, velkarond::Error> undo(const Key32& to) {
        return runtime.handle().block_on(
            recovering::undo_kept(b, std::vector<std::uint8_t>(to.begin(), to.end())));
    }
    // Needs the server that SetUp started on B's socket. A refusal arrives as a pair, the code in
    // `first` and the text in `second`.
    template <class R, class A>
    std::expected<R, SocketRefusal> ask(const A& args) {
        return over_socket<R>(b->runtime, pb.socket, args);
    }

    // The lost device B2 makes a group with alice as its admin and hands it
    // on with her lowered to a member; B takes both in and keeps the
    // hand-on. The group the change moved to.
    Key32 kept_change_made() {
        // Early failures return the all-zero key, so callers check for that before they go on.
        // Alice's role traces the steps: 2 in the first group once she is raised, 1 in the group
        // it is handed on to, and 2 again in the group an undo makes.
        b2 = start(pb2);
        if (!b2 || !connect(*b, *b2)) return {};
        const std::vector<velkaron_interface::Ref> people{velkaron_interface::Ref::Name{"someone"}};
        auto made = velkarond::groups::create(*b2, "Hikers", people, false);
        if (!made) {
            ADD_FAILURE() << made.error().message();
            return {};
        }
        made_group = made->id;
        if (auto raised = b2->write_and_push(made->id, {SpaceOp::add_member(alice->log.id(), 2)});
            !raised) {
            ADD_FAILURE() << raised.error().message();
            return {};
        }
        // Declared outside the block so that the result outlives the core handle, which is given
        // back before anything is pushed.
        std::optional<velkarond::core::Succeeded> done;
        {
            auto core = b2->core();
            auto succeeded = core->succeed(*b2->net->objects, made->id, {{alice->log.id(), 1}});
            if (!succeeded) {
                ADD_FAILURE() << succeeded.error().message();
                return {};
            }
            done = std::move(*succeeded);
        }
        const Key32 to = done->successor;
        // succeed() hands back the new entries for the old group, the new group and possibly the
        // account, and they are pushed from here. B has to take in both groups before the wait
        // below can end: it must hold the new one open and also see it as the current one for the
        // old id.
        b2->push(made->id, done->old_entries);
        b2->push(to, done->new_entries);
        if (done->account) b2->push(done->account->first, done->account->second);
        b2->bump();
        const bool arrived =
            within(30s, [&] { return open(*b, to) && b->core()->current(made->id) == to; });
        EXPECT_TRUE(arrived) << "the hand-on did not reach B";
        const Key32 lost_key = b2->keys->device.signing.public_key();
        {
            auto core = b->core();
            // B is told whose hand-ons to keep before it is asked for them. The expected answer is
            // exactly one pair, from the old group to the new, so an undo has one change to work
            // on.
            core->keep_successions_of(lost_key);
            const std::vector<Key32> keys{lost_key};
            EXPECT_EQ(core->kept_after_recovery(keys),
                      (std::vector<std::pair<Key32, Key32>>{{made->id, to}}));
        }
        return to;
    }
    // B2 goes offline.
    void lose_b2() {
        // The peer key is read first because b2 is null after the reset. Waiting until B has no
        // session left matters: while one lingers, B could still count this device as in touch and
        // the undo would not be refused.
        const Key32 gone = peer_key(*b2);
        runtime.handle().block_on(velkarond::helper::stop_all(b2));
        b2->endpoint.close();
        b2.reset();
        EXPECT_TRUE(within(20s, [&] { return sessions_with(*b, gone).empty(); }));
    }

    velkarond::control::Server server;
    // The group before the hand-on, zero until kept_change_made() has run. It serves as an id that
    // is well formed but on the wrong side of the change.
    Key32 made_group{};
};

// The cases cover three kinds of refusal: `all` and a name given together or both left out, nobody
// to wait for, and a contact who is not on the list. Each one must leave the record as it was.
TEST_F(RecoveringGivingUp, StopWaitingRefusesAndChangesNothing) {
    const std::string name_one =
        "name one guardian who has not heard of this device, or say all of them";
    const std::string nobody = "no guardian is waited for: every one who confirmed has heard";
    struct Case {
        const char* name;
        std::optional<Recovered> record;
        bool all;
        std::optional<std::string> who;
        std::string refusal;
    };
    // Removing the hand-over makes this differ from the "nobody left in it" case, where it exists
    // with an empty list. Both must get the same answer.
    Recovered handed_over = waiting_for({});
    handed_over.handing.reset();
    const std::vector<Case> cases = {
        {"all with who", waiting_for({alices()}), true, "someone", name_one},
        {"neither", waiting_for({alices()}), false, std::nullopt, name_one},
        {"no record", std::nullopt, true, std::nullopt, nobody},
        {"no hand-over", handed_over, true, std::nullopt, nobody},
        {"nobody left in it", waiting_for({}), false, "someone", nobody},
        {"a guardian who has heard", waiting_for({others()}), false, "someone",
         "someone is not among the guardians who have not heard of this device"},
    };
    for (const auto& c : cases) {
        // The record of the previous case is still on disk. Without this removal "no record" would
        // run against the one written for "neither".
        std::filesystem::remove(pb.recovered());
        if (c.record) put(*c.record);
        const auto before = text();
        const auto stopped = stop(c.all, c.who);
        ASSERT_FALSE(stopped) << c.name;
        EXPECT_EQ(stopped.error().message(), c.refusal) << c.name;
        EXPECT_EQ(text(), before) << c.name;
    }
    // A name no contact bears fails as the lookup does.
    put(waiting_for({alices()}));
    const auto before = text();
    EXPECT_FALSE(stop(false, "nobody at all"));
    EXPECT_EQ(text(), before);
}

// One entry is left after alice is given up, so the hand-over and the helper's directory must both
// stay. Only the last one to go may end them, which the next test checks.
TEST_F(RecoveringGivingUp, GivingUpOneOfTwoKeepsWaitingForTheOther) {
    helper_dir();
    put(waiting_for({alices(), others()}));
    const auto stopped = stop(false, "someone");
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(stopped->stopped, std::vector<std::string>{"someone"});
    EXPECT_EQ(stopped->not_heard, std::vector<std::string>{"a guardian"});
    const auto r = recovering::load_recovered(pb);
    ASSERT_TRUE(r && r->handing);
    EXPECT_EQ(r->handing->guardians, std::vector<NotHeard>{others()});
    EXPECT_TRUE(std::filesystem::exists(pb.recovery_helper()));
}

TEST_F(RecoveringGivingUp, GivingUpTheLastStopsTheHelper) {
    auto started = runtime.handle().block_on(velkarond::helper::start(b, std::nullopt));
    ASSERT_TRUE(started) << started.error().message();
    // Drops the test's own hold on the helper, so that it does not keep the helper alive while the
    // hub lets go of it.
    started->reset();
    put(waiting_for({alices(), others()}));
    table::RecoverStopWaitingArgs args;
    args.all = true;
    const auto reply = ask<table::RecoverStopWaitingReply>(args);
    ASSERT_TRUE(reply) << reply.error().second;
    // The names come in the order of the record, alice first, then the guardian who is no contact.
    EXPECT_EQ(reply->stopped, (std::vector<std::string>{"someone", "a guardian"}));
    EXPECT_TRUE(reply->not_heard.empty());
    const auto r = recovering::load_recovered(pb);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->handing);
    EXPECT_FALSE(std::filesystem::exists(pb.recovery_helper()));
    // The helper slot is read under its mutex, since the hub's own tasks may use it at the same
    // time.
    auto held = velkarond::daemon::lock(b->helper_mutex);
    EXPECT_FALSE(b->recovery_helper);
}

// The order matters here: the record must be saved before the helper is removed. Otherwise a
// failed write would leave a record that still waits for guardians, with the helper meant to reach
// them already gone.
TEST_F(RecoveringGivingUp, AFailedWriteRefusesBeforeTheHelperGoes) {
    helper_dir();
    put(waiting_for({alices()}));
    const auto before = text();
    // The writer's temporary file cannot be made.
    auto tmp = pb.recovered();
    tmp.replace_extension("tmp");
    // A directory now stands where the temporary file would go, so it cannot be opened for
    // writing. It stays there, so the request through the socket further down fails in the same
    // way.
    std::filesystem::create_directories(tmp);
    const auto stopped = stop(true, std::nullopt);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message().starts_with("cannot write " + pb.recovered().string()))
        << stopped.error().message();
    EXPECT_EQ(text(), before);
    EXPECT_TRUE(std::filesystem::exists(pb.recovery_helper() / "left"));
    // Through the control socket the refusal reaches the client.
    table::RecoverStopWaitingArgs args;
    args.all = true;
    const auto reply = ask<table::RecoverStopWaitingReply>(args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().first, 1u);
    EXPECT_TRUE(reply.error().second.starts_with("Cannot write ")) << reply.error().second;
}

// B has no record in this test, yet the empty stop request is told to name a guardian, not that
// nobody is waited for. Its arguments are therefore checked before the record is.
TEST_F(RecoveringGivingUp, TheRequestsSayWhatIsMissing) {
    const auto undo_reply = ask<table::RecoverUndoReply>(table::RecoverUndoArgs{});
    ASSERT_FALSE(undo_reply);
    EXPECT_EQ(undo_reply.error(), (SocketRefusal{1, "Missing argument to"}));
    const auto stop_reply = ask<table::RecoverStopWaitingReply>(table::RecoverStopWaitingArgs{});
    ASSERT_FALSE(stop_reply);
    EXPECT_EQ(stop_reply.error(),
              (SocketRefusal{
                  1, "Name one guardian who has not heard of this device, or say all of them"}));
    table::RecoverUndoArgs args;
    // The full 32 bytes get past the length check, so the refusal comes from the missing record.
    args.to = std::vector<std::uint8_t>(32, 1);
    const auto none = ask<table::RecoverUndoReply>(args);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (SocketRefusal{1, "No recovery took place here"}));
}

// The cases go one step deeper each time: a wrong length, a proper id that is no kept change, then
// the right id with an unreadable undo already in the record. An id takes 64 hex digits, so
// neither 3 nor 63 can be one.
TEST_F(RecoveringGivingUp, UndoRefusesWhatIsNoKeptChange) {
    const Key32 to = kept_change_made();
    ASSERT_NE(to, Key32{});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> to;
        std::optional<std::string> undone;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"not 32 bytes", std::vector<std::uint8_t>(31, 1), std::nullopt,
         "a kept change is named by the group it moved to, in hex"},
        {"the group it moved from", std::vector<std::uint8_t>(made_group.begin(), made_group.end()),
         std::nullopt, "that is not a change your old devices confirmed before the recovery"},
        {"a recorded undo that is no id", std::vector<std::uint8_t>(to.begin(), to.end()), "abc",
         "the undo kept here is not an id"},
        {"a recorded undo of odd length", std::vector<std::uint8_t>(to.begin(), to.end()),
         std::string(63, 'a'), "the undo kept here is not an id"},
    };
    for (const auto& c : cases) {
        Recovered r = waiting_for({});
        if (c.undone) r.undone[hex(to)] = *c.undone;
        put(r);
        const auto before = text();
        auto done = runtime.handle().block_on(recovering::undo_kept(b, c.to));
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().message(), c.refusal) << c.name;
        EXPECT_EQ(text(), before) << c.name;
    }
    // After all the refusals the group has not been handed on again.
    EXPECT_EQ(b->core()->current(to), to);
}

TEST_F(RecoveringGivingUp, WithNoOwnDeviceOnlineUndoIsRefused) {
    const Key32 to = kept_change_made();
    ASSERT_NE(to, Key32{});
    // B2 has to be online while the change is made and is taken away only afterwards, so the
    // change is kept but nobody is left to ask about it.
    lose_b2();
    put(waiting_for({}));
    const auto before = text();
    // The heads are compared as well as the current group, because an entry written into the group
    // without handing it on would leave current() the same.
    const auto heads = b->core()->heads(to);
    const auto done = undo(to);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "nobody who holds it is in touch, so this device cannot check that another of yours "
              "has not changed "
              "it already: try again when one is");
    EXPECT_EQ(text(), before);
    EXPECT_EQ(b->core()->current(to), to);
    EXPECT_EQ(b->core()->heads(to), heads);
}

// B2 stays connected here, which is what lets the undo go ahead where the test before is refused.
// The undo does not return to the first group: it makes a third one, and the record maps the
// second to it.
TEST_F(RecoveringGivingUp, UndoHandsTheGroupOnOnceAndASecondAnswersTheFirst) {
    const Key32 to = kept_change_made();
    ASSERT_NE(to, Key32{});
    put(waiting_for({}));
    table::RecoverUndoArgs args;
    args.to = std::vector<std::uint8_t>(to.begin(), to.end());
    const auto first = ask<table::RecoverUndoReply>(args);
    ASSERT_TRUE(first) << first.error().second;
    const Key32 made = first->group;
    EXPECT_NE(made, to);
    {
        auto core = b->core();
        EXPECT_EQ(core->current(to), made);
        // The space belongs to the core's holders, so it is used only while the core handle is
        // held.
        const auto* space = velkarond::core::open_in(core->holders, made);
        ASSERT_TRUE(space);
        // Alice is the admin she was before the lost device lowered her.
        EXPECT_EQ(space->role_of(alice->log.id()), std::optional<std::uint64_t>{2});
    }
    const auto r = recovering::load_recovered(pb);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->undone, (std::map<std::string, std::string>{{hex(to), hex(made)}}));
    // Nobody was left out, so no offer is owed.
    EXPECT_TRUE(r->owed.empty());

    // The second request must be answered from the recorded undo. Were it carried out again, there
    // would be a fourth group, and the record, the heads or the current group would show it.
    const auto before = text();
    const auto heads = b->core()->heads(made);
    const auto second_reply = ask<table::RecoverUndoReply>(args);
    ASSERT_TRUE(second_reply) << second_reply.error().second;
    EXPECT_EQ(second_reply->group, made);
    EXPECT_EQ(text(), before);
    EXPECT_EQ(b->core()->heads(made), heads);
    EXPECT_EQ(b->core()->current(to), made);
}

}  // namespace recovering_giving_up

}  // namespace
