/*
 * Declares the records that file and storage requests carry, each written as a table of numbered
 * rows that a VELKARON_NESTED or VELKARON_RECORD line turns into a type. Records that sit inside
 * others come first, so that File, Place, Version, Conflict, SpaceUsage and DeletedFile are known
 * by the time a reply names them. Every row of the argument tables is optional, so whoever carries
 * out a request has to deal with an absent value. Reply rows start at 2, and no reply table here
 * uses 1. Lists are read in pages: the caller sends after and limit, and the reply carries more
 * and, optionally, next.
 */
#pragma once
// Synced files and storage.
// The records these requests are the first to use, then their argument and reply records.

#include "interface/table/daemon.hpp"
#include "interface/table/done.hpp"

namespace velkaron_interface::table {

// The table applies whatever macro is passed as F to each row, as number, name, type and presence,
// so one list of rows can serve several expansions. Each row but the last ends in a backslash.
// Left out, it ends the table early; added after the group row, it pulls the VELKARON_NESTED line
// into the macro, and File is never declared. A // comment inside the table would swallow the rows
// after it, because lines are joined before comments are removed. A type may not hold a bare comma
// either: the preprocessor splits arguments there, even between angle brackets.
#define VELKARON_ROWS_FILE(F) \
    F(1, added_by, text, optional)      \
    F(2, category, boolean, optional)   \
    F(3, folder, boolean, required)     \
    F(4, mine, boolean, optional)       \
    F(5, name, text, required)          \
    F(6, size, uint, optional)          \
    F(7, time, uint, optional)          \
    F(8, versions, uint, optional)      \
    F(9, who, bytes_n<8>, optional)     \
    F(10, group, bytes_n<32>, optional)
// The table is passed by its bare name: a function-like macro without parentheses is not expanded,
// so it stays whole until the receiving macro supplies F. File must stand above FilesReply, which
// names it in records<File>, just as Version must stand above Conflict and HistoryReply. OnlyHere,
// used by FreeSpaceReply, has to arrive through the includes, as does VELKARON_NO_FIELDS, which
// gives UnmountArgs and FlushArgs an empty table. Ids go in as ref and come back at a fixed width:
// UndeleteArgs takes id as ref, UndeleteReply returns bytes_n<16>. The underscore in delete_ is
// needed because delete is a keyword.
VELKARON_NESTED(File, FILE, "file", VELKARON_ROWS_FILE)

#define VELKARON_ROWS_PLACE(F) \
    F(1, kind, text, required)         \
    F(2, name, text, optional)         \
    F(3, who, bytes_n<8>, optional)    \
    F(4, group, bytes_n<32>, optional)
VELKARON_NESTED(Place, PLACE, "place", VELKARON_ROWS_PLACE)

#define VELKARON_ROWS_VERSION(F) \
    F(1, current, boolean, optional) \
    F(2, device, text, required)     \
    F(3, here, boolean, optional)    \
    F(4, size, uint, optional)       \
    F(5, time, uint, optional)       \
    F(6, version, uint, optional)    \
    F(7, by, text, optional)
VELKARON_NESTED(Version, VERSION, "version", VELKARON_ROWS_VERSION)

#define VELKARON_ROWS_CONFLICT(F) \
    F(1, copies, list<text>, required)         \
    F(2, delete_conflict, boolean, required)   \
    F(3, path, text, required)                 \
    F(4, versions, records<Version>, required)
VELKARON_NESTED(Conflict, CONFLICT, "conflict", VELKARON_ROWS_CONFLICT)

#define VELKARON_ROWS_SPACE_USAGE(F) \
    F(1, full, boolean, required)       \
    F(2, history_bytes, uint, required) \
    F(3, history_days, uint, optional)  \
    F(4, live_bytes, uint, required)    \
    F(5, log_bytes, uint, required)     \
    F(6, name, text, required)          \
    F(7, retention, text, required)     \
    F(8, space, bytes_n<32>, required)
VELKARON_NESTED(SpaceUsage, SPACE_USAGE, "space usage", VELKARON_ROWS_SPACE_USAGE)

#define VELKARON_ROWS_DELETED_FILE(F) \
    F(1, by, text, optional)        \
    F(2, folder, boolean, required) \
    F(3, id, bytes_n<16>, required) \
    F(4, mine, boolean, optional)   \
    F(5, name, text, required)      \
    F(6, size, uint, optional)      \
    F(7, time, uint, optional)
VELKARON_NESTED(DeletedFile, DELETED_FILE, "deleted file", VELKARON_ROWS_DELETED_FILE)

#define VELKARON_ROWS_FILES_ARGS(F) \
    F(1, path, text, optional)  \
    F(2, after, uint, optional) \
    F(3, limit, uint, optional)
VELKARON_RECORD(FilesArgs, VELKARON_ROWS_FILES_ARGS)

#define VELKARON_ROWS_FILES_REPLY(F) \
    F(2, files, records<File>, required) \
    F(3, path, text, required)           \
    F(4, place, record<Place>, required) \
    F(5, more, boolean, required)        \
    F(6, next, uint, optional)
VELKARON_RECORD(FilesReply, VELKARON_ROWS_FILES_REPLY)

#define VELKARON_ROWS_MKDIR_ARGS(F) \
    F(1, path, text, optional)
VELKARON_RECORD(MkdirArgs, VELKARON_ROWS_MKDIR_ARGS)

#define VELKARON_ROWS_PATH_REPLY(F) \
    F(2, path, text, required)
VELKARON_RECORD(PathReply, VELKARON_ROWS_PATH_REPLY)

#define VELKARON_ROWS_MOVE_ARGS(F) \
    F(1, from, text, optional) \
    F(2, to, text, optional)
VELKARON_RECORD(MoveArgs, VELKARON_ROWS_MOVE_ARGS)

#define VELKARON_ROWS_REMOVE_ARGS(F) \
    F(1, path, text, optional)
VELKARON_RECORD(RemoveArgs, VELKARON_ROWS_REMOVE_ARGS)

#define VELKARON_ROWS_COPY_ARGS(F) \
    F(1, from, text, optional) \
    F(2, to, text, optional)
VELKARON_RECORD(CopyArgs, VELKARON_ROWS_COPY_ARGS)

#define VELKARON_ROWS_PUT_ARGS(F) \
    F(1, from, text, optional) \
    F(2, to, text, optional)
VELKARON_RECORD(PutArgs, VELKARON_ROWS_PUT_ARGS)

#define VELKARON_ROWS_SAVE_ARGS(F) \
    F(1, path, text, optional)    \
    F(2, to, text, optional)      \
    F(3, version, uint, optional)
VELKARON_RECORD(SaveArgs, VELKARON_ROWS_SAVE_ARGS)

#define VELKARON_ROWS_WRITE_ARGS(F) \
    F(1, from, text, optional) \
    F(2, path, text, optional)
VELKARON_RECORD(WriteArgs, VELKARON_ROWS_WRITE_ARGS)

#define VELKARON_ROWS_SHARE_ARGS(F) \
    F(1, who, ref, optional)          \
    F(2, paths, list<text>, optional) \
    F(3, text, text, optional)        \
    F(4, group, ref, optional)
VELKARON_RECORD(ShareArgs, VELKARON_ROWS_SHARE_ARGS)

#define VELKARON_ROWS_SHARE_REPLY(F) \
    F(2, message, boolean, required) \
    F(3, path, text, required)
VELKARON_RECORD(ShareReply, VELKARON_ROWS_SHARE_REPLY)

#define VELKARON_ROWS_MOUNT_ARGS(F) \
    F(1, path, text, optional)
VELKARON_RECORD(MountArgs, VELKARON_ROWS_MOUNT_ARGS)

VELKARON_RECORD(UnmountArgs, VELKARON_NO_FIELDS)

VELKARON_RECORD(FlushArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_FLUSH_REPLY(F) \
    F(2, entries, uint, required)
VELKARON_RECORD(FlushReply, VELKARON_ROWS_FLUSH_REPLY)

#define VELKARON_ROWS_CONFLICTS_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(ConflictsArgs, VELKARON_ROWS_CONFLICTS_ARGS)

#define VELKARON_ROWS_CONFLICTS_REPLY(F) \
    F(2, conflicts, records<Conflict>, required) \
    F(3, more, boolean, required)                \
    F(4, next, uint, optional)
VELKARON_RECORD(ConflictsReply, VELKARON_ROWS_CONFLICTS_REPLY)

#define VELKARON_ROWS_HISTORY_ARGS(F) \
    F(1, path, text, optional)  \
    F(2, after, uint, optional) \
    F(3, limit, uint, optional)
VELKARON_RECORD(HistoryArgs, VELKARON_ROWS_HISTORY_ARGS)

#define VELKARON_ROWS_HISTORY_REPLY(F) \
    F(2, path, text, required)                 \
    F(3, versions, records<Version>, required) \
    F(4, more, boolean, required)              \
    F(5, next, uint, optional)
VELKARON_RECORD(HistoryReply, VELKARON_ROWS_HISTORY_REPLY)

#define VELKARON_ROWS_RESTORE_ARGS(F) \
    F(1, path, text, optional)    \
    F(2, version, uint, optional)
VELKARON_RECORD(RestoreArgs, VELKARON_ROWS_RESTORE_ARGS)

#define VELKARON_ROWS_RESTORE_REPLY(F) \
    F(2, path, text, required)    \
    F(3, version, uint, required)
VELKARON_RECORD(RestoreReply, VELKARON_ROWS_RESTORE_REPLY)

#define VELKARON_ROWS_PIN_ARGS(F) \
    F(1, path, text, optional)
VELKARON_RECORD(PinArgs, VELKARON_ROWS_PIN_ARGS)

#define VELKARON_ROWS_PIN_REPLY(F) \
    F(2, on_demand, boolean, required) \
    F(3, path, text, required)
VELKARON_RECORD(PinReply, VELKARON_ROWS_PIN_REPLY)

#define VELKARON_ROWS_UNPIN_ARGS(F) \
    F(1, path, text, optional)
VELKARON_RECORD(UnpinArgs, VELKARON_ROWS_UNPIN_ARGS)

#define VELKARON_ROWS_RETENTION_ARGS(F) \
    F(1, mode, text, optional)
VELKARON_RECORD(RetentionArgs, VELKARON_ROWS_RETENTION_ARGS)

#define VELKARON_ROWS_RETENTION_REPLY(F) \
    F(2, retention, text, required)
VELKARON_RECORD(RetentionReply, VELKARON_ROWS_RETENTION_REPLY)

#define VELKARON_ROWS_KEEP_OLD_ARGS(F) \
    F(1, keep, text, optional) \
    F(2, space, ref, optional)
VELKARON_RECORD(KeepOldArgs, VELKARON_ROWS_KEEP_OLD_ARGS)

#define VELKARON_ROWS_KEEP_OLD_REPLY(F) \
    F(2, keep, text, required)
VELKARON_RECORD(KeepOldReply, VELKARON_ROWS_KEEP_OLD_REPLY)

#define VELKARON_ROWS_FREE_SPACE_ARGS(F) \
    F(1, dry_run, boolean, optional) \
    F(2, unnamed, boolean, optional) \
    F(3, delete_, boolean, optional)
VELKARON_RECORD(FreeSpaceArgs, VELKARON_ROWS_FREE_SPACE_ARGS)

#define VELKARON_ROWS_FREE_SPACE_REPLY(F) \
    F(2, bytes, uint, required)                 \
    F(3, deleted, boolean, optional)            \
    F(4, left, uint, optional)                  \
    F(5, objects, uint, required)               \
    F(6, only_here, record<OnlyHere>, required) \
    F(7, unchecked, boolean, optional)          \
    F(8, unsure, list<text>, optional)
VELKARON_RECORD(FreeSpaceReply, VELKARON_ROWS_FREE_SPACE_REPLY)

#define VELKARON_ROWS_SPACE_USAGE_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(SpaceUsageArgs, VELKARON_ROWS_SPACE_USAGE_ARGS)

#define VELKARON_ROWS_SPACE_USAGE_REPLY(F) \
    F(2, spaces, records<SpaceUsage>, required) \
    F(3, more, boolean, required)               \
    F(4, next, uint, optional)
VELKARON_RECORD(SpaceUsageReply, VELKARON_ROWS_SPACE_USAGE_REPLY)

#define VELKARON_ROWS_HISTORY_EMPTY_ARGS(F) \
    F(1, space, ref, optional)
VELKARON_RECORD(HistoryEmptyArgs, VELKARON_ROWS_HISTORY_EMPTY_ARGS)

#define VELKARON_ROWS_HISTORY_EMPTY_REPLY(F) \
    F(2, bytes, uint, required)   \
    F(3, left, uint, required)    \
    F(4, objects, uint, required)
VELKARON_RECORD(HistoryEmptyReply, VELKARON_ROWS_HISTORY_EMPTY_REPLY)

#define VELKARON_ROWS_LIGHT_ARGS(F) \
    F(1, space, ref, optional)  \
    F(2, on, boolean, optional)
VELKARON_RECORD(LightArgs, VELKARON_ROWS_LIGHT_ARGS)

#define VELKARON_ROWS_LIGHT_REPLY(F) \
    F(2, space, bytes_n<32>, required)        \
    F(3, light, boolean, required)            \
    F(4, started, boolean, required)          \
    F(5, checkpoint, bytes_n<32>, optional)   \
    F(6, entries, uint, required)             \
    F(7, skeletons, uint, required)           \
    F(8, by_id, uint, required)               \
    F(9, bytes, uint, required)               \
    F(10, stale, text, optional)              \
    F(11, fetching, boolean, required)        \
    F(12, full_holders, list<text>, required) \
    F(13, no_full_holder, boolean, required)
VELKARON_RECORD(LightReply, VELKARON_ROWS_LIGHT_REPLY)

#define VELKARON_ROWS_DELETED_ARGS(F) \
    F(1, path, text, optional)      \
    F(2, after, uint, optional)     \
    F(3, limit, uint, optional)     \
    F(4, hidden, boolean, optional)
VELKARON_RECORD(DeletedArgs, VELKARON_ROWS_DELETED_ARGS)

#define VELKARON_ROWS_DELETED_REPLY(F) \
    F(2, files, records<DeletedFile>, required) \
    F(3, path, text, required)                  \
    F(4, more, boolean, required)               \
    F(5, next, uint, optional)
VELKARON_RECORD(DeletedReply, VELKARON_ROWS_DELETED_REPLY)

#define VELKARON_ROWS_UNDELETE_ARGS(F) \
    F(1, path, text, optional) \
    F(2, id, ref, optional)
VELKARON_RECORD(UndeleteArgs, VELKARON_ROWS_UNDELETE_ARGS)

#define VELKARON_ROWS_UNDELETE_REPLY(F) \
    F(2, id, bytes_n<16>, required) \
    F(3, path, text, required)
VELKARON_RECORD(UndeleteReply, VELKARON_ROWS_UNDELETE_REPLY)

}  // namespace velkaron_interface::table
