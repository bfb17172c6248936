/*
 * Describes a call and its voices, the requests that start, answer and end one, and the copying
 * and reading of clipboard text. CallReply marks both call and ended optional, so a reader must
 * test each before using it. Call itself insists only on id, name, state and who; the rest, such
 * as group, seconds and voices, may be absent. CallStartArgs takes who and group as two optional
 * references, and the rows express no choice between them, so that falls to the code handling the
 * request. ClipReply has no required field, so a reader must accept one with nothing in it.
 */
#pragma once
// Calls and the clipboard.
// The records these requests are the first to use, then their argument and reply records.

#include "interface/table/done.hpp"
#include "interface/table/groups.hpp"

namespace velkaron_interface::table {

// Both counts are required, while the frames row in Call that holds this record is optional. A
// call without counts therefore leaves the whole record out, and a zero in here is a real count
// and not a missing one. The second field is spelled new_ because new is a C++ keyword and can't
// name a member. Keep the columns apart when reading further rows: in ClipCopyArgs, F(1, text,
// text, optional) has the field's name first and its type second.
#define VELKARON_ROWS_CALL_FRAMES(F) \
    F(1, in, uint, required)   \
    F(2, new_, uint, required)
// CallFrames and Voice come before Call because Call's rows use them as types. Call also uses
// Member and GroupReach, and CallReply uses CallEnded; none of these is declared here, so they
// must arrive through the includes at the top, and dropping one of those would break the
// expansion. The type column separates one from many: caller is a single record of Member, admins
// is records of Member, and offered, taken and they_take are lists of plain 32-byte values. A new
// field in Call takes 21, since for_call holds 20.
VELKARON_NESTED(CallFrames, CALL_FRAMES, "frames", VELKARON_ROWS_CALL_FRAMES)

#define VELKARON_ROWS_VOICE(F) \
    F(1, contact, boolean, required)     \
    F(2, identity, bytes_n<8>, required) \
    F(3, name, text, required)           \
    F(4, picture, text, optional)        \
    F(5, voice, bytes_n<8>, required)    \
    F(6, you, boolean, required)         \
    F(7, camera, boolean, required)
VELKARON_NESTED(Voice, VOICE, "voice", VELKARON_ROWS_VOICE)

#define VELKARON_ROWS_CALL(F) \
    F(1, frames, record<CallFrames>, optional)    \
    F(2, group, bytes_n<32>, optional)            \
    F(3, id, bytes_n<16>, required)               \
    F(4, linked, uint, optional)                  \
    F(5, name, text, required)                    \
    F(6, offered, list<bytes_n<32>>, optional)    \
    F(7, people, uint, optional)                  \
    F(8, picture, text, optional)                 \
    F(9, seconds, uint, optional)                 \
    F(10, state, text, required)                  \
    F(11, taken, list<bytes_n<32>>, optional)     \
    F(12, who, bytes_n<8>, required)              \
    F(13, voices, records<Voice>, optional)       \
    F(14, they_take, list<bytes_n<32>>, optional) \
    F(15, camera, boolean, optional)              \
    F(16, caller, record<Member>, optional)       \
    F(17, admins, records<Member>, optional)      \
    F(18, joins, boolean, optional)               \
    F(19, reach, record<GroupReach>, optional)    \
    F(20, for_call, boolean, optional)
VELKARON_NESTED(Call, CALL, "call", VELKARON_ROWS_CALL)

VELKARON_RECORD(CallArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_CALL_REPLY(F) \
    F(2, call, record<Call>, optional)       \
    F(3, ended, record<CallEnded>, optional)
VELKARON_RECORD(CallReply, VELKARON_ROWS_CALL_REPLY)

#define VELKARON_ROWS_CALL_START_ARGS(F) \
    F(1, who, ref, optional)                 \
    F(2, group, ref, optional)               \
    F(3, formats, list<bytes>, optional)     \
    F(4, format_names, list<text>, optional) \
    F(5, ring, list<ref>, optional)
VELKARON_RECORD(CallStartArgs, VELKARON_ROWS_CALL_START_ARGS)

#define VELKARON_ROWS_CALL_ANSWER_ARGS(F) \
    F(1, formats, list<bytes>, optional)     \
    F(2, format_names, list<text>, optional) \
    F(3, reach, boolean, optional)           \
    F(4, join, boolean, optional)
VELKARON_RECORD(CallAnswerArgs, VELKARON_ROWS_CALL_ANSWER_ARGS)

VELKARON_RECORD(CallEndArgs, VELKARON_NO_FIELDS)

VELKARON_RECORD(CallMediaArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_CLIP_COPY_ARGS(F) \
    F(1, text, text, optional)
VELKARON_RECORD(ClipCopyArgs, VELKARON_ROWS_CLIP_COPY_ARGS)

#define VELKARON_ROWS_CLIP_COPY_REPLY(F) \
    F(2, devices, uint, required)
VELKARON_RECORD(ClipCopyReply, VELKARON_ROWS_CLIP_COPY_REPLY)

VELKARON_RECORD(ClipArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_CLIP_REPLY(F) \
    F(2, from, text, optional)    \
    F(3, here, boolean, optional) \
    F(4, seconds, uint, optional) \
    F(5, text, text, optional)
VELKARON_RECORD(ClipReply, VELKARON_ROWS_CLIP_REPLY)

}  // namespace velkaron_interface::table
