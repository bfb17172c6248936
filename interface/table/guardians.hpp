/*
 * Lays out the guardian and recovery records as row lists, each a macro that applies F once per
 * field, then passes each list to VELKARON_NESTED or VELKARON_RECORD with the type's name. Nested
 * records come first because later rows name them: Guarded holds lists of GuardianChange and
 * RecoveryShown, and RecoverReply and RecoverFinishReply share LostDevice and PairAgain. Argument
 * rows start at number 1 and are all optional or retired, so the table itself does not make a
 * caller supply any argument. Reply rows start at 2. The recovery words are declared secret_text
 * in requests and replies alike, so keep that type wherever they are added.
 */
#pragma once
// Guardians and recovery.
// The records these requests are the first to use, then their argument and reply records.

#include "interface/table/done.hpp"
#include "interface/typed/secrets.hpp"
#include "interface/table/groups.hpp"

namespace velkaron_interface::table {

// A row gives a field's number, name, type and presence, and F receives them as four arguments:
// row 11 passes 11, id, bytes and required. A type with a comma outside parentheses would split
// into a fifth argument, so a row's type must be written without one. The rows have no separators,
// which leaves any punctuation to F. Each line but the last must end in a backslash, and a line
// comment between rows would swallow the rows after it. Here id is plain bytes, while
// RecoveryShown declares its id as bytes_n<32>, so the two are not interchangeable.
#define VELKARON_ROWS_GUARDIAN_CHANGE(F) \
    F(1, caution, text, optional)            \
    F(2, confirm_delay, uint, required)      \
    F(3, confirm_delay_text, text, required) \
    F(4, confirm_from_ms, uint, optional)    \
    F(5, confirmed, uint, required)          \
    F(6, confirmed_by_me, boolean, optional) \
    F(7, delay, uint, required)              \
    F(8, delay_text, text, required)         \
    F(9, fingerprint, text, required)        \
    F(10, guardians, uint, required)         \
    F(11, id, bytes, required)               \
    F(12, in_effect, boolean, optional)      \
    F(13, names, list<text>, optional)       \
    F(14, needed, uint, optional)            \
    F(15, never, boolean, optional)          \
    F(16, objected, boolean, required)       \
    F(17, threshold, uint, required)         \
    F(18, waits_until_ms, uint, optional)
// The row list is passed by its bare name. A function-like macro is expanded only when a
// parenthesis follows, so the receiving macro can apply the list to an F of its own choosing. This
// line has to stay above Guarded and GuardiansReply, whose changes field names GuardianChange.
// Where a field's type differs from a retired one, the old row keeps its number: in Host, number 2
// is the retired text key and number 4 the required bytes_n<32> key, so a lookup by name alone
// would be ambiguous. RestoreFromHostArgs does the same with numbers 3 and 4.
VELKARON_NESTED(GuardianChange, GUARDIAN_CHANGE, "guardian change", VELKARON_ROWS_GUARDIAN_CHANGE)

#define VELKARON_ROWS_RECOVERY_SHOWN(F) \
    F(1, caution, text, optional)            \
    F(2, confirm_from_ms, uint, optional)    \
    F(3, confirmed, uint, required)          \
    F(4, confirmed_by_me, boolean, optional) \
    F(5, endorsed, uint, required)           \
    F(6, endorsed_by_me, boolean, optional)  \
    F(7, fingerprint, text, required)        \
    F(8, id, bytes_n<32>, optional)          \
    F(9, in_effect, boolean, required)       \
    F(10, keeps_keys, boolean, optional)     \
    F(11, objected, boolean, required)       \
    F(12, pending, boolean, optional)
VELKARON_NESTED(RecoveryShown, RECOVERY_SHOWN, "recovery", VELKARON_ROWS_RECOVERY_SHOWN)

#define VELKARON_ROWS_GUARDED(F) \
    F(1, account_copy, boolean, required)               \
    F(2, changes, records<GuardianChange>, required)    \
    F(3, delay, uint, required)                         \
    F(4, delay_text, text, required)                    \
    F(5, guardians, uint, required)                     \
    F(6, helpers, uint, required)                       \
    F(7, id, bytes_n<32>, required)                     \
    F(8, name, text, required)                          \
    F(9, never, list<text>, required)                   \
    F(10, persona, bytes_n<32>, required)               \
    F(11, persona_at, text, optional)                   \
    F(12, recoveries, records<RecoveryShown>, required) \
    F(13, threshold, uint, required)                    \
    F(14, waiting, uint, required)                      \
    F(15, warning, text, optional)
VELKARON_NESTED(Guarded, GUARDED, "guarded", VELKARON_ROWS_GUARDED)

#define VELKARON_ROWS_NO_LONGER_NEEDED(F) \
    F(1, at_ms, uint, required)     \
    F(2, id, bytes_n<32>, required) \
    F(3, name, text, required)      \
    F(4, text, text, required)
VELKARON_NESTED(NoLongerNeeded, NO_LONGER_NEEDED, "no longer needed", VELKARON_ROWS_NO_LONGER_NEEDED)

#define VELKARON_ROWS_KEPT_CHANGE(F) \
    F(1, at, uint, optional)                   \
    F(2, by, text, required)                   \
    F(3, can_undo, boolean, required)          \
    F(4, device, text, optional)               \
    F(5, group, bytes_n<32>, required)         \
    F(6, handed_to, text, optional)            \
    F(7, name, text, required)                 \
    F(8, roles, records<RoleChange>, required) \
    F(9, taken_out, list<text>, required)      \
    F(10, to, bytes_n<32>, required)           \
    F(11, undo, text, required)                \
    F(12, undone, bytes_n<32>, optional)
VELKARON_NESTED(KeptChange, KEPT_CHANGE, "kept change", VELKARON_ROWS_KEPT_CHANGE)

#define VELKARON_ROWS_LOST_DEVICE(F) \
    F(1, key, bytes_n<8>, required) \
    F(2, name, text, optional)      \
    F(3, set_aside, uint, optional)
VELKARON_NESTED(LostDevice, LOST_DEVICE, "lost device", VELKARON_ROWS_LOST_DEVICE)

#define VELKARON_ROWS_PAIR_AGAIN(F) \
    F(1, key, bytes_n<8>, required) \
    F(2, name, text, optional)
VELKARON_NESTED(PairAgain, PAIR_AGAIN, "pair again", VELKARON_ROWS_PAIR_AGAIN)

#define VELKARON_ROWS_SUCCESSION(F) \
    F(1, id, text, required)    \
    F(2, space, text, required)
VELKARON_NESTED(Succession, SUCCESSION, "succession", VELKARON_ROWS_SUCCESSION)

#define VELKARON_ROWS_SET_ASIDE(F) \
    F(1, entry, bytes_n<8>, required) \
    F(2, space, bytes_n<8>, required) \
    F(3, time_ms, uint, optional)
VELKARON_NESTED(SetAside, SET_ASIDE, "set aside", VELKARON_ROWS_SET_ASIDE)

#define VELKARON_ROWS_HOST(F) \
    F(1, addresses, list<text>, required) \
    F(2, key, text, retired)              \
    F(3, name, text, required)            \
    F(4, key, bytes_n<32>, required)
VELKARON_NESTED(Host, HOST, "host", VELKARON_ROWS_HOST)

VELKARON_RECORD(GuardiansArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_GUARDIANS_REPLY(F) \
    F(2, asked, list<text>, required)                   \
    F(3, changes, records<GuardianChange>, required)    \
    F(4, copy_full, list<text>, required)               \
    F(5, data, boolean, required)                       \
    F(6, delay, uint, required)                         \
    F(7, delay_text, text, required)                    \
    F(8, frozen, boolean, required)                     \
    F(9, guardians, uint, required)                     \
    F(10, names, list<text>, required)                  \
    F(11, ready, list<text>, required)                  \
    F(12, recoveries, records<RecoveryShown>, required) \
    F(13, threshold, uint, required)
VELKARON_RECORD(GuardiansReply, VELKARON_ROWS_GUARDIANS_REPLY)

#define VELKARON_ROWS_GUARDIANS_SET_ARGS(F) \
    F(1, who, list<ref>, optional)  \
    F(2, threshold, uint, optional) \
    F(3, delay, uint, optional)     \
    F(4, words, secret_text, optional)
VELKARON_RECORD(GuardiansSetArgs, VELKARON_ROWS_GUARDIANS_SET_ARGS)

#define VELKARON_ROWS_GUARDIANS_SET_REPLY(F) \
    F(2, delay, uint, required)       \
    F(3, delay_text, text, required)  \
    F(4, names, list<text>, required) \
    F(5, pending, boolean, required)  \
    F(6, threshold, uint, required)
VELKARON_RECORD(GuardiansSetReply, VELKARON_ROWS_GUARDIANS_SET_REPLY)

#define VELKARON_ROWS_GUARDIANS_OBJECT_ARGS(F) \
    F(1, fingerprint, text, optional)
VELKARON_RECORD(GuardiansObjectArgs, VELKARON_ROWS_GUARDIANS_OBJECT_ARGS)

#define VELKARON_ROWS_GUARDIANS_ASK_ARGS(F) \
    F(1, who, ref, optional)
VELKARON_RECORD(GuardiansAskArgs, VELKARON_ROWS_GUARDIANS_ASK_ARGS)

#define VELKARON_ROWS_NAME_REPLY(F) \
    F(2, name, text, required)
VELKARON_RECORD(NameReply, VELKARON_ROWS_NAME_REPLY)

VELKARON_RECORD(GuardingArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_GUARDING_REPLY(F) \
    F(2, accepted, list<text>, required)                      \
    F(3, asked, list<text>, required)                         \
    F(4, guarding, records<Guarded>, required)                \
    F(5, named_in_change, list<text>, required)               \
    F(6, now_ms, uint, required)                              \
    F(7, no_longer_needed, records<NoLongerNeeded>, required)
VELKARON_RECORD(GuardingReply, VELKARON_ROWS_GUARDING_REPLY)

#define VELKARON_ROWS_GUARDING_INVITE_ARGS(F) \
    F(1, who, ref, optional) \
    F(2, at, text, optional)
VELKARON_RECORD(GuardingInviteArgs, VELKARON_ROWS_GUARDING_INVITE_ARGS)

#define VELKARON_ROWS_GUARDING_INVITE_REPLY(F) \
    F(2, code, text, required) \
    F(3, name, text, required)
VELKARON_RECORD(GuardingInviteReply, VELKARON_ROWS_GUARDING_INVITE_REPLY)

#define VELKARON_ROWS_GUARDING_ACCEPT_ARGS(F) \
    F(1, who, ref, optional)
VELKARON_RECORD(GuardingAcceptArgs, VELKARON_ROWS_GUARDING_ACCEPT_ARGS)

#define VELKARON_ROWS_GUARDING_ACCEPT_REPLY(F) \
    F(2, already, boolean, required)     \
    F(3, name, text, required)           \
    F(4, persona, bytes_n<32>, required)
VELKARON_RECORD(GuardingAcceptReply, VELKARON_ROWS_GUARDING_ACCEPT_REPLY)

#define VELKARON_ROWS_GUARDING_CONFIRM_CHANGE_ARGS(F) \
    F(1, who, ref, optional)            \
    F(2, fingerprint, text, optional)   \
    F(3, understood, boolean, optional)
VELKARON_RECORD(GuardingConfirmChangeArgs, VELKARON_ROWS_GUARDING_CONFIRM_CHANGE_ARGS)

#define VELKARON_ROWS_GUARDING_NEVER_ARGS(F) \
    F(1, who, ref, optional)          \
    F(2, fingerprint, text, optional)
VELKARON_RECORD(GuardingNeverArgs, VELKARON_ROWS_GUARDING_NEVER_ARGS)

#define VELKARON_ROWS_GUARDING_CAUTION_ARGS(F) \
    F(1, who, ref, optional)
VELKARON_RECORD(GuardingCautionArgs, VELKARON_ROWS_GUARDING_CAUTION_ARGS)

#define VELKARON_ROWS_GUARDING_CAUTION_REPLY(F) \
    F(2, caution, text, required) \
    F(3, name, text, required)
VELKARON_RECORD(GuardingCautionReply, VELKARON_ROWS_GUARDING_CAUTION_REPLY)

#define VELKARON_ROWS_GUARDING_ENDORSE_ARGS(F) \
    F(1, who, ref, optional)            \
    F(2, fingerprint, text, optional)   \
    F(3, understood, boolean, optional)
VELKARON_RECORD(GuardingEndorseArgs, VELKARON_ROWS_GUARDING_ENDORSE_ARGS)

#define VELKARON_ROWS_GUARDING_CONFIRM_ARGS(F) \
    F(1, who, ref, optional)            \
    F(2, fingerprint, text, optional)   \
    F(3, understood, boolean, optional)
VELKARON_RECORD(GuardingConfirmArgs, VELKARON_ROWS_GUARDING_CONFIRM_ARGS)

VELKARON_RECORD(RecoverArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_RECOVER_REPLY(F) \
    F(2, asked, boolean, optional)                     \
    F(3, confirmed, uint, optional)                    \
    F(4, endorsed, uint, optional)                     \
    F(5, fingerprint, text, optional)                  \
    F(6, guardians, uint, optional)                    \
    F(7, held, uint, optional)                         \
    F(8, helper, boolean, optional)                    \
    F(9, identity, bytes_n<32>, optional)              \
    F(10, in_effect, boolean, optional)                \
    F(11, lost_at, uint, optional)                     \
    F(12, lost_devices, records<LostDevice>, optional) \
    F(13, pair_again, records<PairAgain>, optional)    \
    F(14, proposed, uint, optional)                    \
    F(15, successions, records<Succession>, retired)   \
    F(16, threshold, uint, optional)                   \
    F(17, under_way, boolean, required)                \
    F(18, finished, boolean, optional)                 \
    F(19, words, secret_text, optional)                       \
    F(20, kept_changes, records<KeptChange>, optional) \
    F(21, not_heard, list<text>, optional)
VELKARON_RECORD(RecoverReply, VELKARON_ROWS_RECOVER_REPLY)

#define VELKARON_ROWS_RECOVER_START_ARGS(F) \
    F(1, code, text, optional)    \
    F(2, identity, ref, optional)
VELKARON_RECORD(RecoverStartArgs, VELKARON_ROWS_RECOVER_START_ARGS)

#define VELKARON_ROWS_RECOVER_START_REPLY(F) \
    F(2, fingerprint, text, required)     \
    F(3, identity, bytes_n<32>, optional)
VELKARON_RECORD(RecoverStartReply, VELKARON_ROWS_RECOVER_START_REPLY)

#define VELKARON_ROWS_RECOVER_INVITE_ARGS(F) \
    F(1, at, text, optional)
VELKARON_RECORD(RecoverInviteArgs, VELKARON_ROWS_RECOVER_INVITE_ARGS)

#define VELKARON_ROWS_RECOVER_INVITE_REPLY(F) \
    F(2, code, text, required)        \
    F(3, fingerprint, text, required)
VELKARON_RECORD(RecoverInviteReply, VELKARON_ROWS_RECOVER_INVITE_REPLY)

#define VELKARON_ROWS_RECOVER_LOST_AT_ARGS(F) \
    F(1, lost_at, uint, optional)
VELKARON_RECORD(RecoverLostAtArgs, VELKARON_ROWS_RECOVER_LOST_AT_ARGS)

#define VELKARON_ROWS_LOST_DEVICES_REPLY(F) \
    F(2, lost_devices, records<LostDevice>, required)
VELKARON_RECORD(LostDevicesReply, VELKARON_ROWS_LOST_DEVICES_REPLY)

VELKARON_RECORD(RecoverCancelArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_RECOVER_CANCEL_REPLY(F) \
    F(2, fingerprint, text, optional)
VELKARON_RECORD(RecoverCancelReply, VELKARON_ROWS_RECOVER_CANCEL_REPLY)

#define VELKARON_ROWS_RECOVER_FINISH_ARGS(F) \
    F(1, without_account, boolean, optional) \
    F(2, lost_at, uint, optional)
VELKARON_RECORD(RecoverFinishArgs, VELKARON_ROWS_RECOVER_FINISH_ARGS)

#define VELKARON_ROWS_RECOVER_FINISH_REPLY(F) \
    F(2, account, boolean, required)                  \
    F(3, lost_devices, records<LostDevice>, required) \
    F(4, pair_again, records<PairAgain>, required)    \
    F(5, words, secret_text, required)                       \
    F(6, not_heard, list<text>, optional)
VELKARON_RECORD(RecoverFinishReply, VELKARON_ROWS_RECOVER_FINISH_REPLY)

#define VELKARON_ROWS_KEEP_WORK_ARGS(F) \
    F(1, name, text, optional)  \
    F(2, up_to, text, optional)
VELKARON_RECORD(KeepWorkArgs, VELKARON_ROWS_KEEP_WORK_ARGS)

#define VELKARON_ROWS_KEEP_WORK_REPLY(F) \
    F(2, kept, uint, required)                   \
    F(3, set_aside, records<SetAside>, required)
VELKARON_RECORD(KeepWorkReply, VELKARON_ROWS_KEEP_WORK_REPLY)

#define VELKARON_ROWS_RECOVERY_CHECK_ARGS(F) \
    F(1, words, secret_text, optional)
VELKARON_RECORD(RecoveryCheckArgs, VELKARON_ROWS_RECOVERY_CHECK_ARGS)

VELKARON_RECORD(RecoverySheetArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_RECOVERY_SHEET_REPLY(F) \
    F(2, hosts, records<Host>, required)
VELKARON_RECORD(RecoverySheetReply, VELKARON_ROWS_RECOVERY_SHEET_REPLY)

#define VELKARON_ROWS_RESTORE_FROM_HOST_ARGS(F) \
    F(1, words, secret_text, optional) \
    F(2, at, text, optional)    \
    F(3, key, text, retired)    \
    F(4, key, bytes, optional)
VELKARON_RECORD(RestoreFromHostArgs, VELKARON_ROWS_RESTORE_FROM_HOST_ARGS)

#define VELKARON_ROWS_RESTORE_FROM_HOST_REPLY(F) \
    F(2, at, text, required)
VELKARON_RECORD(RestoreFromHostReply, VELKARON_ROWS_RESTORE_FROM_HOST_REPLY)

#define VELKARON_ROWS_RECOVER_UNDO_ARGS(F) \
    F(1, to, bytes, optional)
VELKARON_RECORD(RecoverUndoArgs, VELKARON_ROWS_RECOVER_UNDO_ARGS)

#define VELKARON_ROWS_RECOVER_UNDO_REPLY(F) \
    F(2, group, bytes_n<32>, required)                \
    F(3, kept_changes, records<KeptChange>, required)
VELKARON_RECORD(RecoverUndoReply, VELKARON_ROWS_RECOVER_UNDO_REPLY)

#define VELKARON_ROWS_RECOVER_KEPT_SEEN_ARGS(F) \
    F(1, to, list<bytes>, optional)
VELKARON_RECORD(RecoverKeptSeenArgs, VELKARON_ROWS_RECOVER_KEPT_SEEN_ARGS)

#define VELKARON_ROWS_KEPT_CHANGES_REPLY(F) \
    F(2, kept_changes, records<KeptChange>, required)
VELKARON_RECORD(KeptChangesReply, VELKARON_ROWS_KEPT_CHANGES_REPLY)

#define VELKARON_ROWS_RECOVER_STOP_WAITING_ARGS(F) \
    F(1, all, boolean, optional) \
    F(2, who, ref, optional)
VELKARON_RECORD(RecoverStopWaitingArgs, VELKARON_ROWS_RECOVER_STOP_WAITING_ARGS)

#define VELKARON_ROWS_RECOVER_STOP_WAITING_REPLY(F) \
    F(2, not_heard, list<text>, required) \
    F(3, stopped, list<text>, required)
VELKARON_RECORD(RecoverStopWaitingReply, VELKARON_ROWS_RECOVER_STOP_WAITING_REPLY)

}  // namespace velkaron_interface::table
