#pragma once
// The record types of the declared areas as type lists, for the schema's tests.

#include "interface/table/applications.hpp"
#include "interface/table/calls.hpp"
#include "interface/table/contacts.hpp"
#include "interface/table/daemon.hpp"
#include "interface/table/files.hpp"
#include "interface/table/groups.hpp"
#include "interface/table/guardians.hpp"
#include "interface/table/network.hpp"

namespace velkaron_interface::table::tests {

template <class... T>
struct Types {};

// Calls f with a null pointer of each type in turn.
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


}  // namespace velkaron_interface::table::tests
