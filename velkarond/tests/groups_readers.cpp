// A reader in a group, between three running hubs on 127.0.0.1: Bob adds
// Alice to a group of his with role 0, she joins it and may read it, and
// every writing request refuses her with a sentence naming the group.

#include "space/relationship.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/calls_walk.hpp"

namespace groups_readers_test {

using namespace std::chrono_literals;
namespace groups = velkarond::groups;
namespace onefolder = velkarond::onefolder;
namespace rel = velkaron_space::relationship;
using calls_walk::Key32;
using calls_walk::until;

// Uses two of the walk's hubs to take one member from being added to being refused. Bob's side
// adds Alice as a reader, writes a message and offers her the group; her side waits until both
// have arrived, joins, and then tries one kind of write after another. Each attempt must give the
// same sentence, and the heads of her copy, read after joining, must not have moved by the end.
class GroupsReaders : public calls_walk::Walk {};

TEST_F(GroupsReaders, AReaderIsRefusedEveryWriteWithTheGroupsName) {
    auto made = groups::create(b.hub(), "Hush", {}, false);
    ASSERT_TRUE(made) << made.error().message();
    const Key32 hush = made->id;
    const std::array<Key32, 1> alice{a.id};
    std::vector<velkarond::core::SpaceOp> say;
    std::vector<groups::Bytes> added;
    {
        // The block bounds how long Bob's core is held. The entry and the message are prepared
        // inside, since finding the conversation needs the open space, and are sent only after the
        // core is let go.
        auto core = b.hub().core();
        auto entry = core->add_to_space(hush, alice, 0);
        ASSERT_TRUE(entry) << entry.error().message();
        added.push_back(std::move(*entry));
        say.push_back(rel::create_with(*rel::conversation(*velkarond::core::open_in(core->holders, hush)),
                                       "Quiet please", std::nullopt, {}));
    }
    b.hub().push(hush, std::move(added));
    ASSERT_TRUE(b.hub().write_and_push(hush, std::move(say)));
    ASSERT_TRUE(groups::offer_to(b.hub(), hush, alice));

    ASSERT_TRUE(until(
        [&] {
            // Tried again for up to 40 seconds, because the offer and the message travel between
            // hubs on their own time. A group not yet found counts as not ready, not as a failure.
            auto found = groups::find_among(a.hub(), ref(hush), false);
            if (!found) return false;
            auto listed = groups::messages(a.hub(), ref(hush), std::nullopt);
            return listed && listed->messages.size() == 1;
        },
        40s))
        << "Hush and Bob's message reach Alice";
    // Looked up again because the result inside the polling lambda is gone once it returns.
    auto found = groups::find_among(a.hub(), ref(hush), false);
    ASSERT_TRUE(found);
    auto joined = a.hub().runtime.block_on(groups::join_found(a.device.hub(), *found, false));
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(a.hub().core()->holders.at(hush).space->role_of(a.id), 0u);

    const auto listed = groups::messages(a.hub(), ref(hush), std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->messages.size(), 1u) << "a reader reads";
    EXPECT_EQ(listed->messages[0].from, "Bob");
    const groups::Ref message(groups::Ref::Name{velkaron_interface::hex(listed->messages[0].id)});
    // Taken after the join, so whatever joining wrote is not mistaken for a write by the refused
    // calls.
    const auto heads = a.hub().core()->heads(hush);
    const std::string refusal = "you can read Hush but not write in it: its owner made you a reader";
    const auto said = [](const groups::Result<void>& r) { return r ? std::string("done") : r.error().message(); };
    EXPECT_EQ(said(groups::ready_to_write(a.hub(), hush)), refusal);
    EXPECT_EQ(said(groups::may_write_in(a.hub(), *found)), refusal);
    EXPECT_EQ(said(groups::react(a.hub(), ref(hush), message, "ok")), refusal);
    EXPECT_EQ(said(groups::edit_message(a.hub(), ref(hush), message, "louder")), refusal)
        << "refused as a reader before asking whose message it is";
    EXPECT_EQ(said(groups::delete_message(a.hub(), ref(hush), message)), refusal);
    // Sharing into the group is writing in it, with a text or without.
    ASSERT_TRUE(onefolder::mkdir(a.hub(), "Notes"));
    for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("look")}) {
        auto shared = a.hub().runtime.block_on(
            onefolder::share(a.device.hub(), std::nullopt, std::string("Hush"), {"Notes"}, text));
        EXPECT_EQ(shared ? std::string("done") : shared.error().message(), refusal) << text.value_or("no text");
    }
    EXPECT_EQ(a.hub().core()->heads(hush), heads) << "nothing was written";
}

}  // namespace groups_readers_test
