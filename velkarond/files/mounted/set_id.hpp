#pragma once
// What a write, a truncation or a change of owner leaves of a file's
// set-user-ID and set-group-ID bits. The kernel leaves them to the mount
// where it may (fuse_wire.hpp), and an open that truncates truncates as
// part of the open; the mount drops them as a plain folder would: on a
// write or a truncation a program that may not keep them (no CAP_FSETID)
// loses set-user-ID, and set-group-ID where the group may run the file or
// the program is not of the file's group.

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace velkarond::fs::set_id {

struct Caller {
    bool may_keep = false;  // holds CAP_FSETID in the mount's own user namespace
    bool in_group = true;   // of the file's group
};

// From the text of the caller's /proc/<pid>/status, for a file of the group.
Caller from_status(std::string_view status, gid_t file_group, bool same_user_namespace);
// The caller of a request, read from /proc; where that cannot be read, by
// its user alone (root may keep them).
Caller of_request(pid_t pid, uid_t uid, gid_t file_group);
// The mode bits after that caller truncated the file.
std::uint16_t after_truncation(std::uint16_t perm, const Caller& caller);
// The mode bits after that caller changed the file's owner or group (or
// named none): set-user-ID goes whoever it is, and set-group-ID where the
// group may run the file or the caller neither may keep it nor is of the
// file's group.
std::uint16_t after_owner_change(std::uint16_t perm, const Caller& caller);
// Whether a truncation may change the mode at all (so the caller need not
// be looked up for most files).
inline bool has_set_id(std::uint16_t perm) { return (perm & 06000) != 0; }

}  // namespace velkarond::fs::set_id
