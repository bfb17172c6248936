// Saying in a group on a running hub alone: the answer is the message as
// written, read back while the group is there and taken from the write
// when the group was forgotten right after it.

#include <gtest/gtest.h>

#include "interface/reference.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/groups/saying.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/forgetting_news.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace groups_saying_test {

namespace groups = velkarond::groups;
using groups::Ref;

class GroupsSaying : public StoreHub {
  protected:
    groups::Result<velkaron_space::relationship::Message> say(const Key32& group, std::string text,
                                                              std::optional<Ref> reply_to = std::nullopt) {
        const Ref ref(Ref::Id{velkaron_interface::Bytes(group.begin(), group.end())});
        return runtime.handle().block_on(groups::say(hub, groups::SayArgs{ref, std::move(text), reply_to, {}}));
    }
};

TEST_F(GroupsSaying, AMessageWrittenIsSaidThoughTheGroupIsForgottenRightAfter) {
    const auto tea = groups::create(*hub, "Tea", {}, false);
    ASSERT_TRUE(tea) << tea.error().message();
    const auto person = *groups::me_of(*hub->core());
    const auto first = say(tea->id, "hello");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->time) << "read back from the group while it is there";
    EXPECT_EQ(first->author, person);

    const auto news = ForgettingNews::put_in(*hub, tea->id);
    const Ref earlier(Ref::Name{velkaron_interface::hex(first->id)});
    const auto said = say(tea->id, "and then", earlier);
    ASSERT_TRUE(news->forgot);
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_EQ(said->text, "and then");
    EXPECT_EQ(said->reply_to, first->id);
    EXPECT_EQ(said->author, person);
    EXPECT_NE(said->id, first->id);
    EXPECT_NE(said->entry, first->entry);
    EXPECT_FALSE(velkarond::core::open_in(hub->core()->holders, tea->id)) << "forgotten here";
}

}  // namespace groups_saying_test
