// Every record type of the declared areas, filled with distinct values, is written and read
// back equal: nested records alone, argument records as requests, replies as replies. An
// empty record is refused with its lowest required field missing.
#include <gtest/gtest.h>

#include <string>

#include "interface/table/applications.hpp"
#include "interface/table/calls.hpp"
#include "interface/table/contacts.hpp"
#include "interface/table/daemon.hpp"
#include "interface/table/files.hpp"
#include "interface/table/groups.hpp"
#include "interface/table/guardians.hpp"
#include "interface/table/network.hpp"
#include "interface/typed/message.hpp"
#include "interface/typed/walk.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
using typed::Bytes;

template <class... T>
struct Types {};

template <class F, class... T>
void each(Types<T...>, F&& f) {
    (f(static_cast<T*>(nullptr)), ...);
}

using NestedTypes = Types<
    Met, Contact, GroupShown, KnownPath, SessionDevice,
    Nearby, Step, EndpointSeen, ReachSeen, ContactReach,
    Last, Conversation, Attachment, Reaction, Message,
    Invitation, Introduction, Peer, Hostable, Hosting,
    RoleChange, GroupChange, GroupReach, CallEnded, Group,
    Offer, Rejoin, Member, RelayedFor, CallFrames,
    Voice, Call, AppSpace, AppQuestion, ApprovalShown,
    AppOffer, File, Place, Version, Conflict,
    SpaceUsage, DeletedFile, GuardianChange, RecoveryShown, Guarded,
    NoLongerNeeded, KeptChange, LostDevice, PairAgain, Succession,
    SetAside, Host, BluetoothShown, ConditionsShown, Holder,
    Copies, Fetch, Unreadable, Device, Inspection,
    Network, OnlyHere, OldVersions, Pairing, ProgressShown,
    Sparing, Redial, Router, SpaceShown, DataHeld>;
using ArgumentTypes = Types<
    ContactsArgs, ContactArgs, ContactStatusArgs, ConversationsArgs, MessagesArgs,
    SayArgs, SaveAttachmentArgs, EditMessageArgs, DeleteMessageArgs, ReactArgs,
    MarkReadArgs, ReadMarkersArgs, InviteArgs, AcceptArgs, InvitationsArgs,
    CancelInvitationArgs, IntroductionsArgs, IntroduceArgs, IntroductionAcceptArgs, IntroductionDeclineArgs,
    RouterArgs, BluetoothArgs, NetworkArgs, HostArgs, HostOffArgs,
    PeerAddArgs, PeerRemoveArgs, PeerListArgs, HostOfferArgs, HostAcceptArgs,
    HostEndArgs, HostingArgs, WakeArgs, GroupsArgs, GroupCreateArgs,
    GroupJoinArgs, GroupDeclineArgs, GroupLeaveArgs, GroupReachArgs, GroupAddArgs,
    GroupRemoveArgs, GroupMembersArgs, GroupSetArgs, GroupMemberArgs, GroupConnectArgs,
    GroupRoleArgs, GroupPostAgainArgs, GroupMovedSeenArgs, GroupConfirmMoveArgs, GroupLeavingArgs,
    GroupRejoinArgs, CallArgs, CallStartArgs, CallAnswerArgs, CallEndArgs,
    CallMediaArgs, ClipCopyArgs, ClipArgs, AppQuestionsArgs, AppAnswerArgs,
    ApprovalsArgs, ApprovalRevokeArgs, AppOffersArgs, AppJoinArgs, FilesArgs,
    MkdirArgs, MoveArgs, RemoveArgs, CopyArgs, PutArgs,
    SaveArgs, WriteArgs, ShareArgs, MountArgs, UnmountArgs,
    FlushArgs, ConflictsArgs, HistoryArgs, RestoreArgs, PinArgs,
    UnpinArgs, RetentionArgs, KeepOldArgs, FreeSpaceArgs, SpaceUsageArgs,
    HistoryEmptyArgs, LightArgs, DeletedArgs, UndeleteArgs, GuardiansArgs,
    GuardiansSetArgs, GuardiansObjectArgs, GuardiansAskArgs, GuardingArgs, GuardingInviteArgs,
    GuardingAcceptArgs, GuardingConfirmChangeArgs, GuardingNeverArgs, GuardingCautionArgs, GuardingEndorseArgs,
    GuardingConfirmArgs, RecoverArgs, RecoverStartArgs, RecoverInviteArgs, RecoverLostAtArgs,
    RecoverCancelArgs, RecoverFinishArgs, KeepWorkArgs, RecoveryCheckArgs, RecoverySheetArgs,
    RestoreFromHostArgs, RecoverUndoArgs, RecoverKeptSeenArgs, RecoverStopWaitingArgs, HelloArgs,
    StatusArgs, WatchArgs, StopArgs, ReloadArgs, ConditionsArgs,
    NetworkChangedArgs, SetupBeginArgs, SetupFinishArgs, MeArgs, DevicesArgs,
    DeviceRenameArgs, RemoveDeviceArgs, PairShowArgs, PairStatusArgs, PairTypeArgs>;
using ReplyTypes = Types<
    ContactsReply, ContactReply, ContactStatusReply, ConversationsReply, MessagesReply,
    SayReply, SaveReply, MarkReadReply, ReadMarkersReply, InviteReply,
    AcceptReply, InvitationsReply, IntroductionsReply, IntroductionAcceptReply, RouterReply,
    BluetoothReply, NetworkReply, HostReply, HostsReply, PeerAddReply,
    PeerListReply, HostOfferReply, HostAcceptReply, HostEndReply, HostingReply,
    GroupsReply, GroupCreateReply, GroupJoinReply, GroupLeaveReply, GroupReachReply,
    GroupRemoveReply, GroupMembersReply, GroupConnectReply, GroupRoleReply, GroupPostAgainReply,
    GroupConfirmMoveReply, GroupLeavingReply, CallReply, ClipCopyReply, ClipReply,
    AppQuestionsReply, ApprovalsReply, AppOffersReply, AppJoinReply, FilesReply,
    PathReply, ShareReply, FlushReply, ConflictsReply, HistoryReply,
    RestoreReply, PinReply, RetentionReply, KeepOldReply, FreeSpaceReply,
    SpaceUsageReply, HistoryEmptyReply, LightReply, DeletedReply, UndeleteReply,
    GuardiansReply, GuardiansSetReply, NameReply, GuardingReply, GuardingInviteReply,
    GuardingAcceptReply, GuardingCautionReply, RecoverReply, RecoverStartReply, RecoverInviteReply,
    LostDevicesReply, RecoverCancelReply, RecoverFinishReply, KeepWorkReply, RecoverySheetReply,
    RestoreFromHostReply, RecoverUndoReply, KeptChangesReply, RecoverStopWaitingReply, HelloReply,
    StatusReply, ConditionsReply, Checking, SetupBeginReply, SetupFinishReply,
    MeReply, DevicesReply, DeviceRenameReply, RemoveDeviceReply, PairShowReply,
    PairStatusReply, PairTypeReply, StoreReply>;

// Distinct values: every member takes the next number of one counter.
class Filler {
  public:
    void fill(std::string& s) { s = "t" + std::to_string(next_++); }
    void fill(std::uint64_t& u) { u = next_++; }
    void fill(bool& b) { b = (next_++ & 1) != 0; }
    void fill(Bytes& b) { b = {static_cast<std::uint8_t>(next_++), 0, 0xff}; }
    template <std::size_t N>
    void fill(std::array<std::uint8_t, N>& a) {
        a.fill(static_cast<std::uint8_t>(next_++));
        a[0] = 0;
    }
    void fill(typed::Reference& r) {
        const auto n = next_++;
        r = n & 1 ? typed::Reference::id({static_cast<std::uint8_t>(n), 1})
                  : typed::Reference::text("r" + std::to_string(n));
    }
    void fill(typed::Kind& k) {
        const auto n = next_++;
        k = n & 1 ? typed::Kind{n} : typed::Kind{Bytes{static_cast<std::uint8_t>(n)}};
    }
    void fill(typed::Scalar& s) {
        const auto n = next_++;
        s = n & 1 ? typed::Scalar{-static_cast<std::int64_t>(n)}
                  : typed::Scalar{"v" + std::to_string(n)};
    }
    template <class T>
    void fill(std::optional<T>& o) {
        fill(o.emplace());
    }
    template <class T>
    void fill(std::vector<T>& v) {
        v.resize(2);
        for (auto& x : v) fill(x);
    }
    template <class R>
        requires typed::TypedRecord<R>
    void fill(R& r) {
        R::pair_members(r, r, [&](const typed::Row&, auto& m, auto&) { fill(m); });
    }

  private:
    std::uint64_t next_ = 1;
};

template <class R>
R filled() {
    R r{};
    Filler f;
    f.fill(r);
    return r;
}

// The lowest required field's name, or nothing when every field may be absent.
template <class R>
std::optional<std::string_view> lowest_required() {
    for (std::size_t i = 0; i < R::ROW_COUNT; ++i)
        if (R::PRESENCE[i] == typed::Presence::Required) return R::FIELDS[i].name;
    return std::nullopt;
}

TEST(SchemaRecords, NestedRecordsReadBackEqual) {
    each(NestedTypes{}, []<class R>(R*) {
        SCOPED_TRACE(std::string(R::DESCRIPTOR.label));
        const R r = filled<R>();
        Bytes out;
        typed::Wire<R>::encode_into(r, out);
        typed::Cursor c(out);
        R back{};
        auto read = typed::Wire<R>::read(c, 0, typed::At::named("x"), back);
        ASSERT_TRUE(read.has_value()) << read.error().what();
        EXPECT_TRUE(back == r);
    });
}

TEST(SchemaRecords, AnEmptyNestedRecordMissesItsLowestRequiredField) {
    each(NestedTypes{}, []<class R>(R*) {
        SCOPED_TRACE(std::string(R::DESCRIPTOR.label));
        Bytes out;
        typed::Wire<Done>::encode_into(Done{}, out);
        typed::Cursor c(out);
        R back{};
        auto read = typed::Wire<R>::read(c, 0, typed::At::named("x"), back);
        if (auto name = lowest_required<R>()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().what(), "x." + std::string(*name) + " is missing");
        } else {
            EXPECT_TRUE(read.has_value());
        }
    });
}

TEST(SchemaRecords, ArgumentRecordsReadBackEqual) {
    each(ArgumentTypes{}, []<class A>(A*) {
        static constexpr auto entry =
            typed::make_request(1, "ask", typed::Paging{}, A::FIELDS, {});
        for (const A& a : {filled<A>(), A{}}) {
            auto message = typed::request_message(entry, a);
            ASSERT_TRUE(message.has_value());
            auto back = typed::read_args<A>(entry, *message);
            ASSERT_TRUE(back.has_value()) << back.error().text();
            EXPECT_TRUE(*back == a);
        }
    });
}

TEST(SchemaRecords, ArgumentFieldsAreAllOptional) {
    each(ArgumentTypes{}, []<class A>(A*) { EXPECT_FALSE(lowest_required<A>().has_value()); });
}

TEST(SchemaRecords, RepliesReadBackEqual) {
    each(ReplyTypes{}, []<class R>(R*) {
        const R r = filled<R>();
        const Bytes message = typed::reply_body("answer", r);
        auto back = typed::read_reply_into<R>("answer", message);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == r);
    });
}

TEST(SchemaRecords, AnEmptyReplyMissesItsLowestRequiredField) {
    each(ReplyTypes{}, []<class R>(R*) {
        const Bytes message = typed::reply_body("answer", Done{});
        auto back = typed::read_reply_into<R>("answer", message);
        if (auto name = lowest_required<R>()) {
            ASSERT_FALSE(back.has_value());
            const auto* unreadable = std::get_if<typed::Unreadable>(&back.error());
            ASSERT_NE(unreadable, nullptr);
            EXPECT_EQ(unreadable->text, "answer." + std::string(*name) + " is missing");
        } else {
            EXPECT_TRUE(back.has_value());
        }
    });
}

}  // namespace
