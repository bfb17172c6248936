// The caller's capability and groups, read from its /proc status, and the
// rule a plain folder applies to set-ID bits when a file is truncated.

#include "velkarond/files/mounted/set_id.hpp"

#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velkarond::fs::set_id {

namespace fs_set_id {

// The text after "Name:" on the line of that name, or empty.
std::string_view field(std::string_view status, std::string_view name) {
    // A last line without a newline still counts: find gives npos, which the min cuts to the
    // text's size, and end + 1 then ends the loop.
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        const std::string_view line = status.substr(at, end - at);
        // The colon has to follow the name at once, so a longer key that merely begins with the
        // name does not match. The text returned keeps its leading tab, which numbers skips.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            return line.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return {};
}

// The whitespace-separated numbers of a field, in the given base.
template <class F>
void numbers(std::string_view text, int base, F&& each) {
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        if (end > at) {
            unsigned long long n = 0;
            const auto [p, ec] = std::from_chars(text.data() + at, text.data() + end, n, base);
            // Only a token that parses whole is passed on: "12x" or a number too large for n is
            // skipped without a call, and the rest of the field is still read.
            if (ec == std::errc{} && p == text.data() + end) each(n);
        }
        at = end;
    }
}

}  // namespace fs_set_id

Caller from_status(std::string_view status, gid_t file_group, bool same_user_namespace) {
    using namespace fs_set_id;
    Caller c;
    unsigned long long caps = 0;
    numbers(field(status, "CapEff"), 16, [&](unsigned long long n) { caps = n; });
    // A status without a CapEff line leaves caps at 0, so the caller may not keep the bits. A
    // capability held in another user namespace does not count either.
    c.may_keep = same_user_namespace && (caps & (1ULL << CAP_FSETID)) != 0;
    // The file system's group is the fourth of the Gid line.
    int k = 0;
    bool in = false;
    numbers(field(status, "Gid"), 10, [&](unsigned long long n) {
        if (++k == 4 && n == file_group) in = true;
    });
    numbers(field(status, "Groups"), 10, [&](unsigned long long n) {
        if (n == file_group) in = true;
    });
    c.in_group = in;
    return c;
}

Caller of_request(pid_t pid, uid_t uid, gid_t file_group) {
    if (pid > 0) {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::ifstream in(proc + "/status");
        std::ostringstream text;
        text << in.rdbuf();
        if (in && !text.str().empty()) {
            std::error_code a, b;
            const auto theirs = std::filesystem::read_symlink(proc + "/ns/user", a);
            const auto ours = std::filesystem::read_symlink("/proc/self/ns/user", b);
            // The two links are compared by their text, and a failure to read either counts as a
            // different namespace, which withholds may_keep but leaves the group check as it is.
            return from_status(text.str(), file_group, !a && !b && theirs == ours);
        }
    }
    return Caller{uid == 0, true};
}

std::uint16_t after_truncation(std::uint16_t perm, const Caller& caller) {
    if (caller.may_keep) return perm;
    std::uint16_t out = perm & static_cast<std::uint16_t>(~S_ISUID);
    // Without CAP_FSETID, 06755 becomes 0755 for anyone, as the group may run the file; 02644
    // stays 02644 for a member of the group and becomes 0644 for others.
    if ((perm & S_IXGRP) || !caller.in_group) out &= static_cast<std::uint16_t>(~S_ISGID);
    return out;
}

std::uint16_t after_owner_change(std::uint16_t perm, const Caller& caller) {
    std::uint16_t out = perm & static_cast<std::uint16_t>(~S_ISUID);
    // Here may_keep spares only set-group-ID, and only where the group may not run the file: for
    // such a caller 06644 becomes 02644, and 06755 becomes 0755.
    if ((perm & S_IXGRP) || (!caller.in_group && !caller.may_keep)) out &= static_cast<std::uint16_t>(~S_ISGID);
    return out;
}

}  // namespace velkarond::fs::set_id
