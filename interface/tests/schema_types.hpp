/*
 * Carries sets of record types through the compiler as template arguments, so that a test can run
 * one generic check over a whole group of records. The groups follow a record's role: nested
 * inside others, arguments of a request, reply to one, or payload of a stream. The larger groups
 * are written as an A and a B part and joined by adding the two in a decltype, which yields a type
 * and runs nothing. A walk over a list hands the callable a typed null pointer, from which it
 * takes the type and which it must not dereference. Nothing here derives the lists from the schema
 * headers, so a new record is walked only once it is named in one.
 */
#pragma once
// The record types of the whole schema as type lists, for the schema's tests. The lists come
// in parts so that no one test file instantiates every reader and writer.

#include "interface/table/bridge.hpp"
#include "interface/table/requests.hpp"
#include "interface/table/streams.hpp"

namespace velkaron_interface::table::tests {

// An empty tag: the record types appear only as its arguments, never as members, so making a Types
// value constructs no record and passing one by value costs next to nothing. Naming a record here
// does not instantiate its reader or writer either. That happens where a callable given to each()
// uses them, which is why a test file that walks only an A or a B part stays smaller than one that
// walks the joined list.
template <class... T>
struct Types {
    // Counts the arguments as listed, so a type named twice counts twice. StreamTypes::size is 25,
    // from 3 events, 7 frames and 15 bridge messages, and the size of a joined list is the sum of
    // its parts. It is a compile-time constant, usable in a static_assert.
    static constexpr std::size_t size = sizeof...(T);
};

// Joins two lists in order, the left one's types first, and drops no duplicates: Types<Met>{} +
// Types<Contact>{} has the type Types<Met, Contact>. Two packs can stand side by side here because
// each is deduced from its own Types argument. The parameters have no names since only their types
// matter. Keeping this operator in the namespace of Types lets argument-dependent lookup find it
// from elsewhere. A type that stands in both parts would be visited twice by each() on the joined
// list.
template <class... A, class... B>
Types<A..., B...> operator+(Types<A...>, Types<B...>) {
    return {};
}

// Calls f with a null pointer of each type in turn.
template <class F, class... T>
void each(Types<T...>, F&& f) {
    (f(static_cast<T*>(nullptr)), ...);
}

using NestedTypesA = Types<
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
    SetAside, Host>;
using NestedTypesB = Types<
    BluetoothShown, ConditionsShown, Holder,
    Copies, Fetch, Unreadable, Device, Inspection,
    Network, OnlyHere, OldVersions, Pairing, ProgressShown,
    Sparing, Redial, Router, SpaceShown, DataHeld,
    InspectDevice, EncryptionKey, LinkKey, InspectKey, InspectIdentity,
    OtherLog, StoreShown, AttachedLog, Shape, InspectValue,
    ValueField, InspectOp, IdentityEntry, InspectSpace, StartedBy,
    InspectEpoch, KindCount, SpaceMember, NodeValue, NodeField,
    ReachNode, RootShown, StatsShown, PolicyShown, WeighedOp,
    Weight, InspectEntry, SignatureShown, NodeBrief, NodeHistory,
    TreeItem, StuckItem, UnshownNode>;
using NestedTypes = decltype(NestedTypesA{} + NestedTypesB{});

using ArgumentTypesA = Types<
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
    MkdirArgs, MoveArgs, RemoveArgs, CopyArgs, PutArgs>;
using ArgumentTypesB = Types<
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
    DeviceRenameArgs, RemoveDeviceArgs, PairShowArgs, PairStatusArgs, PairTypeArgs,
    InspectOnArgs, InspectOffArgs, InspectArgs, InspectIdentityArgs, InspectSpaceArgs,
    InspectEntriesArgs, InspectEntryArgs, InspectNodesArgs, InspectNodeArgs, DebugTreeArgs,
    SpeedtestArgs>;
using ArgumentTypes = decltype(ArgumentTypesA{} + ArgumentTypesB{});

using ReplyTypesA = Types<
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
    RestoreReply, PinReply>;
using ReplyTypesB = Types<
    RetentionReply, KeepOldReply, FreeSpaceReply,
    SpaceUsageReply, HistoryEmptyReply, LightReply, DeletedReply, UndeleteReply,
    GuardiansReply, GuardiansSetReply, NameReply, GuardingReply, GuardingInviteReply,
    GuardingAcceptReply, GuardingCautionReply, RecoverReply, RecoverStartReply, RecoverInviteReply,
    LostDevicesReply, RecoverCancelReply, RecoverFinishReply, KeepWorkReply, RecoverySheetReply,
    RestoreFromHostReply, RecoverUndoReply, KeptChangesReply, RecoverStopWaitingReply, HelloReply,
    StatusReply, ConditionsReply, Checking, SetupBeginReply, SetupFinishReply,
    MeReply, DevicesReply, DeviceRenameReply, RemoveDeviceReply, PairShowReply,
    PairStatusReply, PairTypeReply, StoreReply, Done,
    InspectOnReply, InspectOffReply, InspectReply, InspectIdentityReply, InspectSpaceReply,
    InspectEntriesReply, InspectEntryReply, InspectNodesReply, InspectNodeReply, DebugTreeReply,
    SpeedtestReply>;
using ReplyTypes = decltype(ReplyTypesA{} + ReplyTypesB{});

// Stream payloads: events, frames and the bridge's messages (the five without fields share
// one record).
using StreamTypes = Types<
    Changed, Reached, NewContact,
    AudioFrame, OtherFrame, ViewportFrame, LevelFrame, AskedFrame, KeyFrame, CameraFrame,
    BridgeAccepted, BridgeRefused, BridgeEmpty, BridgeAdvertise, BridgeConnect,
    BridgeControl, BridgeChannel, BridgeIncoming, BridgeState, BridgeListening,
    BridgeListenFailed, BridgeSeen, BridgeConnectFailed, BridgeAdvertiseFailed, BridgeScanFailed>;

}  // namespace velkaron_interface::table::tests
