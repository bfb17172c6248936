// What a truncation, a write or a change of owner leaves of a file's set-ID
// bits: the caller read from its /proc status, and the rule of a plain
// folder.

#include "velkarond/files/mounted/set_id.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

namespace set_id = velkarond::fs::set_id;

// Fills in a status text around the three values the tests vary. `caps` goes to both CapPrm and
// CapEff, while CapBnd always has its bits set, so a reader that took the wrong Cap line would
// show up at once.
std::string status(const std::string& caps, const std::string& gids, const std::string& groups) {
    return "Name:\tsh\nUmask:\t0022\nState:\tR (running)\nUid:\t1000\t1000\t1000\t1000\nGid:\t" + gids +
           "\nGroups:\t" + groups + "\nCapInh:\t0000000000000000\nCapPrm:\t" + caps + "\nCapEff:\t" + caps +
           "\nCapBnd:\t000001ffffffffff\n";
}

TEST(FsSetId, TheCallerIsReadFromItsStatus) {
    const auto user = set_id::from_status(status("0000000000000000", "1000\t1000\t1000\t1000", "27 1000"), 1000, true);
    EXPECT_FALSE(user.may_keep);
    EXPECT_TRUE(user.in_group);
    const auto root = set_id::from_status(status("000001ffffffffff", "0\t0\t0\t0", ""), 1000, true);
    EXPECT_TRUE(root.may_keep);
    EXPECT_FALSE(root.in_group);
    // The file system's group counts, and the supplementary groups.
    EXPECT_TRUE(set_id::from_status(status("0", "1000\t1000\t1000\t50", ""), 50, true).in_group);
    // The Gid line gives the real, effective, saved and file system group in that order, and only
    // the fourth counts: 50 in the first three places with 1000 in the last is not in group 50.
    EXPECT_FALSE(set_id::from_status(status("0", "50\t50\t50\t1000", ""), 50, true).in_group);
    EXPECT_TRUE(set_id::from_status(status("0", "1000\t1000\t1000\t1000", "4 50 100"), 50, true).in_group);
    // CAP_FSETID alone; and only in the mount's own user namespace.
    EXPECT_TRUE(set_id::from_status(status("0000000000000010", "0\t0\t0\t0", ""), 0, true).may_keep);
    // CAP_FSETID is capability number 4, mask 0x10. The ending ef has each low bit but that one,
    // so a caller with nearly every capability still may not keep the bits.
    EXPECT_FALSE(set_id::from_status(status("000001ffffffffef", "0\t0\t0\t0", ""), 0, true).may_keep);
    EXPECT_FALSE(set_id::from_status(status("000001ffffffffff", "0\t0\t0\t0", ""), 0, false).may_keep);
    // Nothing readable: may not keep them, of no group.
    const auto none = set_id::from_status("", 0, true);
    EXPECT_FALSE(none.may_keep);
    EXPECT_FALSE(none.in_group);
}

TEST(FsSetId, ATruncationLeavesWhatAPlainFolderLeaves) {
    const set_id::Caller keeping{true, true}, member{false, true}, stranger{false, false};
    struct Case {
        std::uint16_t perm;
        set_id::Caller caller;
        std::uint16_t after;
    };
    // Set-group-ID counts only together with group execute: 02755 loses it for a member, while
    // 02745 has no group execute and keeps it. A stranger loses it in both. The sticky bit stays,
    // so 07777 becomes 01777.
    const Case cases[] = {
        {06755, keeping, 06755}, {06755, member, 0755},   {02755, member, 0755},   {02745, member, 02745},
        {02745, stranger, 0745}, {04644, member, 0644},   {0755, stranger, 0755},  {07777, member, 01777},
        {02745, keeping, 02745}, {06745, member, 02745},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_id::after_truncation(c.perm, c.caller), c.after) << std::oct << c.perm;
    }
}

TEST(FsSetId, AChangeOfOwnerLeavesWhatAPlainFolderLeaves) {
    const set_id::Caller keeping{true, false}, member{false, true}, stranger{false, false};
    struct Case {
        std::uint16_t perm;
        set_id::Caller caller;
        std::uint16_t after;
    };
    // Unlike a truncation, a change of owner clears the bits for a caller with may_keep too: 06755
    // becomes 0755. What may_keep still saves is set-group-ID without group execute, so 02745
    // stays even outside the group.
    const Case cases[] = {
        {06755, keeping, 0755},  {04755, member, 0755},   {02755, keeping, 0755}, {02745, keeping, 02745},
        {02745, member, 02745},  {02745, stranger, 0745}, {07777, member, 01777}, {0755, stranger, 0755},
        {06644, member, 02644},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_id::after_owner_change(c.perm, c.caller), c.after) << std::oct << c.perm;
    }
}

TEST(FsSetId, ThisProcessIsFoundAndAGoneOneFallsBackOnItsUser) {
    const auto me = set_id::of_request(::getpid(), ::getuid(), ::getgid());
    EXPECT_TRUE(me.in_group);
    // No process has the number 0, so there is no status to read and the user number decides: 1000
    // may not keep the bits, 0 may.
    EXPECT_FALSE(set_id::of_request(0, 1000, 1000).may_keep);
    EXPECT_TRUE(set_id::of_request(0, 0, 0).may_keep);
}

}  // namespace
