// The mounted folder answers each file call as POSIX describes it: open,
// creat, rename, unlink, link, mkdir, rmdir, symlink, readlink, truncate,
// ftruncate, chmod, chown and utimensat, each with its success and the
// errors the folder can meet, and which of size, mode, owner, link count
// and the three times each call changes on the item and on its folders.
// Then the values programs read back (access times, link counts), programs
// that keep owners, and the refusals the folder makes by design, each with
// its reason. One device, one mount, every case in its own fresh folder.
//
// Skips with one sentence where /dev/fuse or root is missing.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velkarond/tests/devices/bed.hpp"

namespace {

namespace mount_calls {

using namespace testbed;

// What a stat shows, one bit each.
enum Shown : unsigned {
    // The values are separate bits, so a set of attributes is one number: Mtime | Ctime is 32 + 64
    // = 96. A new attribute needs the next free bit, a comparison in differing() and a word in
    // named().
    Size = 1,
    Mode = 2,
    Owner = 4,
    Nlink = 8,
    Atime = 16,
    Mtime = 32,
    Ctime = 64,
};

// Which shown attributes a call changes; those in `free` it may change or
// keep (POSIX leaves them open); the rest it keeps.
struct Change {
    // A bit set here must differ after the call, unless it is also in `free`: expect_changes()
    // takes the free bits out of both sides first, so `free` wins.
    unsigned changed = 0;
    unsigned free = 0;
};
constexpr Change none{};
// Writes a row's expectation briefly: moves(Nlink, Ctime) wants a new link count, accepts the
// change time either way and allows nothing else to move; moves(0, Ctime) wants no change but
// accepts that one.
constexpr Change moves(unsigned changed, unsigned free = 0) { return {changed, free}; }

// The nanoseconds count too, so a folder that kept whole seconds only would not read back a time
// such as 2147483648.000000005 as the same.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The attributes that differ between two stats of one item.
unsigned differing(const struct stat& a, const struct stat& b) {
    // The mode is compared whole, with the bits for the item's type, and a change of either the
    // user or the group sets the one Owner bit. Other fields of the stat, such as the inode
    // number, are not looked at.
    unsigned out = 0;
    if (a.st_size != b.st_size) out |= Size;
    if (a.st_mode != b.st_mode) out |= Mode;
    if (a.st_uid != b.st_uid || a.st_gid != b.st_gid) out |= Owner;
    if (a.st_nlink != b.st_nlink) out |= Nlink;
    if (!same_time(a.st_atim, b.st_atim)) out |= Atime;
    if (!same_time(a.st_mtim, b.st_mtim)) out |= Mtime;
    if (!same_time(a.st_ctim, b.st_ctim)) out |= Ctime;
    return out;
}

// The words come in the order of the table, whatever order the bits were joined in, so equal sets
// give equal texts and expect_changes() can compare the texts: 96 reads "mtime ctime", 0 reads
// "nothing".
std::string named(unsigned bits) {
    std::string out;
    const std::pair<unsigned, const char*> names[] = {{Size, "size"},   {Mode, "mode"},   {Owner, "owner"},
                                                      {Nlink, "nlink"}, {Atime, "atime"}, {Mtime, "mtime"},
                                                      {Ctime, "ctime"}};
    for (const auto& [bit, name] : names) {
        if (bits & bit) out += out.empty() ? name : std::string(" ") + name;
    }
    return out.empty() ? "nothing" : out;
}

// 0, or the errno the call left.
int said(long r) { return r < 0 ? errno : 0; }

// The path is joined and not normalised, so "sub/." and "full/../b" reach the kernel as the row
// wrote them. The result is a temporary: its c_str() holds until the end of the full expression,
// which is why the rows call at() inside the call's own arguments.
std::string at(const fs::path& d, const char* name) { return (d / name).string(); }

// The calling thread without the capabilities that pass over modes
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) while it lives: root
// then meets the modes as their owner does. Capabilities are a thread's own.
class Bare {
  public:
    // Version 3 of the capability interface passes the sets as two structs of 32 bits each, hence
    // the arrays of two, and the 0 in the header means the calling thread. An object must
    // therefore be destroyed on the thread that made it.
    Bare() {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        ok_ = ::syscall(SYS_capget, &header, saved_) == 0;
        __user_cap_data_struct caps[2];
        // The change is made on a copy, so that saved_ still holds what the destructor has to put
        // back.
        std::memcpy(caps, saved_, sizeof caps);
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            // The division picks the struct and the remainder the bit: the three are numbers 1, 2
            // and 3, so bits 1 to 3 of the first struct are cleared. Only the effective set loses
            // them; they stay in the permitted set, without which the destructor could not raise
            // them again.
            caps[cap / 32].effective &= ~(1u << (cap % 32));
        }
        ok_ = ok_ && ::syscall(SYS_capset, &header, caps) == 0;
    }
    // Puts the thread's sets back as the constructor found them. Since this runs at the end of the
    // scope, it also happens when an ASSERT leaves the function early.
    ~Bare() {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        ::syscall(SYS_capset, &header, saved_);
    }
    // A copy would restore the capabilities a second time, at a moment of its own, perhaps while
    // another object still needs them dropped.
    Bare(const Bare&) = delete;
    Bare& operator=(const Bare&) = delete;
    bool ok() const { return ok_; }

  private:
    // The thread's sets as they were before the change, filled by capget and handed back to capset
    // at the end.
    __user_cap_data_struct saved_[2]{};
    // True only when both the reading and the dropping worked. A caller has to ask, since a case
    // run with the capabilities still there would open what its mode forbids.
    bool ok_ = false;
};

// The stream is closed when the function returns, so its buffered bytes have been passed on by
// then and cannot move the modification time after set_past() has set it.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A time long past, so that any time a call sets differs from it.
constexpr timespec PAST{1'000'000'000, 123};

// Each case's folder: f (5 bytes), e (empty), sub/ (empty), full/x, b/
// (a second folder), l -> f, loop -> loop; every time set long past.
void lay_out(const fs::path& d) {
    // Makes the missing parents too, so `d` need not exist. With sub, full and b in it, the case's
    // folder starts with a link count of 5: 2 of its own and one for each. The times are not set
    // here, but by run_calls() once the case's `prepare` is done.
    fs::create_directories(d / "sub");
    fs::create_directories(d / "full");
    fs::create_directories(d / "b");
    write_file(d / "f", "hello");
    write_file(d / "e", "");
    write_file(d / "full" / "x", "x");
    // A relative target is looked up from the link's own folder, so this leads to the `f` beside
    // it in whichever case folder it stands.
    fs::create_symlink("f", d / "l");
    // The link names itself, so following it goes round until the kernel gives up with ELOOP. Rows
    // use it as the last part of a path and, as loop/x, in the middle of one.
    fs::create_symlink("loop", d / "loop");
}

// Acts on a link itself: if it followed, `l` would stamp `f` and `loop` would fail with ELOOP. It
// sets the access and modification times only; the change time cannot be chosen and becomes the
// moment of this call.
void set_past(const fs::path& p) {
    const timespec times[2] = {PAST, PAST};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The rows of calls() fill the fields by position, so a field added or moved here shifts the
// values of the rows. What a row leaves out takes its default, and the defaults for the three
// Change fields demand that nothing moves.
struct Case {
    const char* what;
    // Gets the case's own folder and gives 0 or an errno. One row also answers -1, where readlink
    // succeeds but returns something else than "f"; that matches no errno, so the case fails.
    std::function<int(const fs::path&)> call;
    // The errno due, or 0 for success.
    int answer = 0;
    // The item watched through a descriptor held across the call ("" none);
    // with `made`, the item the call makes.
    const char* item = "";
    // For a call that has to fail, this stays `none` along with the next two: a refusal must leave
    // the size, the mode, the owner, the link count and the times as they were.
    Change on_item = none;
    // For the case's folder itself, which is the parent of the names directly in it. A change
    // below b/ or full/ does not count here.
    Change on_folder = none;
    // The second folder, b/.
    Change on_other = none;
    // Such an item is not there before the call, so there is no earlier stat to compare with and
    // on_item is not used; run_calls() checks its link count, owner and times instead.
    bool made = false;
    // Run without the capabilities that pass over modes, after `prepare`.
    bool bare = false;
    // Runs with all capabilities, before the times are set and before the first stats are taken,
    // so the chmod it does is not mistaken for an effect of the call.
    std::function<void(const fs::path&)> prepare = {};
};

// One byte more than the 255 that Linux allows in a name.
const std::string LONG_NAME(256, 'n');
// Longer than the 4096 bytes that Linux allows for a path, and so for a link's target.
const std::string LONG_TARGET(5000, 't');
// Differs from PAST in the seconds and in the nanoseconds, so setting it shows as a change on an
// item that set_past() has stamped.
constexpr timespec SOME{1'500'000'000, 7};

// Builds the table afresh at each call. The rows do not depend on one another, as run_calls()
// gives each a folder of its own; a row's position only decides the number in that folder's name.
std::vector<Case> calls() {
    using P = const fs::path&;
    // Pairs the two times in the order utimensat takes them, access first. It gives an array by
    // value, which the row keeps in a local so that data() stays valid during the call. The rows
    // copy this lambda, since they are still used after this function has returned.
    const auto omit = [](const timespec& atime, const timespec& mtime) { return std::array<timespec, 2>{atime, mtime}; };
    // A row that opens a file with success closes it as well, and an error from the close becomes
    // the answer. To read the expectations, take "rename a folder into another folder": the case's
    // folder loses one (link count 5 to 4) and b/ gains one (2 to 3), so both move Nlink beside
    // their times, while a renamed file leaves both counts alone.
    return {
        // open
        {"open a file to read", [](P d) { const int fd = ::open(at(d, "f").c_str(), O_RDONLY); return fd < 0 ? errno : said(::close(fd)); }, 0, "f"},
        {"open with O_CREAT makes a file", [](P d) { const int fd = ::open(at(d, "new").c_str(), O_CREAT | O_WRONLY, 0640); return fd < 0 ? errno : said(::close(fd)); }, 0, "new", none, moves(Mtime | Ctime), none, true},
        {"open with O_CREAT of a file there opens it", [](P d) { const int fd = ::open(at(d, "f").c_str(), O_CREAT | O_WRONLY, 0640); return fd < 0 ? errno : said(::close(fd)); }, 0, "f"},
        {"open with O_CREAT | O_EXCL of a file there", [](P d) { return said(::open(at(d, "f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640)); }, EEXIST, "f"},
        {"open with O_TRUNC cuts the file", [](P d) { const int fd = ::open(at(d, "f").c_str(), O_WRONLY | O_TRUNC); return fd < 0 ? errno : said(::close(fd)); }, 0, "f", moves(Size | Mtime | Ctime)},
        {"open of a missing name", [](P d) { return said(::open(at(d, "missing").c_str(), O_RDONLY)); }, ENOENT},
        {"open with O_CREAT in a missing folder", [](P d) { return said(::open(at(d, "missing/new").c_str(), O_CREAT | O_WRONLY, 0644)); }, ENOENT},
        {"open through a file as a folder", [](P d) { return said(::open(at(d, "f/x").c_str(), O_RDONLY)); }, ENOTDIR},
        {"open of a folder to write", [](P d) { return said(::open(at(d, "sub").c_str(), O_WRONLY)); }, EISDIR, "sub"},
        {"open of a link that leads to itself", [](P d) { return said(::open(at(d, "loop").c_str(), O_RDONLY)); }, ELOOP},
        {"open of a link with O_NOFOLLOW", [](P d) { return said(::open(at(d, "l").c_str(), O_RDONLY | O_NOFOLLOW)); }, ELOOP, "l"},
        {"open with O_CREAT of a name of 256 bytes", [](P d) { return said(::open(at(d, LONG_NAME.c_str()).c_str(), O_CREAT | O_WRONLY, 0644)); }, ENAMETOOLONG},
        {"open of a file its mode does not let its owner read", [](P d) { return said(::open(at(d, "f").c_str(), O_RDONLY)); }, EACCES, "f", none, none, none, false, true, [](P d) { fs::permissions(d / "f", fs::perms(0200)); }},
        {"open with O_CREAT in a folder its mode does not let its owner write", [](P d) { return said(::open(at(d, "sub/new").c_str(), O_CREAT | O_WRONLY, 0644)); }, EACCES, "sub", none, none, none, false, true, [](P d) { fs::permissions(d / "sub", fs::perms(0555)); }},
        {"open below a folder its mode does not let its owner search", [](P d) { return said(::open(at(d, "full/x").c_str(), O_RDONLY)); }, EACCES, "full", none, none, none, false, true, [](P d) { fs::permissions(d / "full", fs::perms(0666)); }},
        // creat
        {"creat makes a file", [](P d) { const int fd = ::creat(at(d, "new").c_str(), 0600); return fd < 0 ? errno : said(::close(fd)); }, 0, "new", none, moves(Mtime | Ctime), none, true},
        {"creat of a file there cuts it", [](P d) { const int fd = ::creat(at(d, "f").c_str(), 0600); return fd < 0 ? errno : said(::close(fd)); }, 0, "f", moves(Size | Mtime | Ctime)},
        {"creat of a folder", [](P d) { return said(::creat(at(d, "sub").c_str(), 0600)); }, EISDIR, "sub"},
        // rename
        {"rename a file in its folder", [](P d) { return said(::rename(at(d, "f").c_str(), at(d, "g").c_str())); }, 0, "f", moves(Ctime), moves(Mtime | Ctime)},
        {"rename a file over another", [](P d) { return said(::rename(at(d, "f").c_str(), at(d, "e").c_str())); }, 0, "f", moves(Ctime), moves(Mtime | Ctime)},
        {"rename a file into another folder", [](P d) { return said(::rename(at(d, "f").c_str(), at(d, "b/f").c_str())); }, 0, "f", moves(Ctime), moves(Mtime | Ctime), moves(Mtime | Ctime)},
        {"rename a folder into another folder", [](P d) { return said(::rename(at(d, "sub").c_str(), at(d, "b/sub").c_str())); }, 0, "sub", moves(Ctime), moves(Nlink | Mtime | Ctime), moves(Nlink | Mtime | Ctime)},
        {"rename a folder over an empty one", [](P d) { return said(::rename(at(d, "full").c_str(), at(d, "sub").c_str())); }, 0, "full", moves(Ctime), moves(Nlink | Mtime | Ctime)},
        {"rename a link", [](P d) { return said(::rename(at(d, "l").c_str(), at(d, "b/l").c_str())); }, 0, "l", moves(Ctime), moves(Mtime | Ctime), moves(Mtime | Ctime)},
        {"rename a file to its own name", [](P d) { return said(::rename(at(d, "f").c_str(), at(d, "f").c_str())); }, 0, "f"},
        {"rename a file over a folder", [](P d) { return said(::rename(at(d, "f").c_str(), at(d, "sub").c_str())); }, EISDIR, "f"},
        {"rename a folder over a file", [](P d) { return said(::rename(at(d, "sub").c_str(), at(d, "f").c_str())); }, ENOTDIR, "sub"},
        {"rename a folder over one that holds something", [](P d) { return said(::rename(at(d, "sub").c_str(), at(d, "full").c_str())); }, ENOTEMPTY, "sub"},
        {"rename a folder into itself", [](P d) { return said(::rename(at(d, "sub").c_str(), at(d, "sub/inner").c_str())); }, EINVAL, "sub"},
        {"rename of a missing name", [](P d) { return said(::rename(at(d, "missing").c_str(), at(d, "g").c_str())); }, ENOENT},
        {"rename into a missing folder", [](P d) { return said(::rename(at(d, "f").c_str(), at(d, "missing/f").c_str())); }, ENOENT, "f"},
        {"rename under a file", [](P d) { return said(::rename(at(d, "e").c_str(), at(d, "f/e").c_str())); }, ENOTDIR, "e"},
        {"rename to a name of 256 bytes", [](P d) { return said(::rename(at(d, "f").c_str(), at(d, LONG_NAME.c_str()).c_str())); }, ENAMETOOLONG, "f"},
        {"rename out of a folder its mode does not let its owner write", [](P d) { return said(::rename(at(d, "full/x").c_str(), at(d, "x").c_str())); }, EACCES, "full", none, none, none, false, true, [](P d) { fs::permissions(d / "full", fs::perms(0555)); }},
        // unlink
        {"unlink a file a program holds", [](P d) { return said(::unlink(at(d, "f").c_str())); }, 0, "f", moves(Nlink, Ctime), moves(Mtime | Ctime)},
        {"unlink a link leaves its target", [](P d) { return said(::unlink(at(d, "l").c_str())); }, 0, "f", none, moves(Mtime | Ctime)},
        {"unlink a folder", [](P d) { return said(::unlink(at(d, "sub").c_str())); }, EISDIR, "sub"},
        {"unlink a missing name", [](P d) { return said(::unlink(at(d, "missing").c_str())); }, ENOENT},
        {"unlink under a file", [](P d) { return said(::unlink(at(d, "f/x").c_str())); }, ENOTDIR},
        {"unlink in a folder its mode does not let its owner write", [](P d) { return said(::unlink(at(d, "full/x").c_str())); }, EACCES, "full", none, none, none, false, true, [](P d) { fs::permissions(d / "full", fs::perms(0555)); }},
        // link: the folder gives no item a second name (see the refusals)
        {"link of a missing file", [](P d) { return said(::link(at(d, "missing").c_str(), at(d, "g").c_str())); }, ENOENT},
        {"link to a name there", [](P d) { return said(::link(at(d, "f").c_str(), at(d, "e").c_str())); }, EEXIST, "f"},
        // mkdir
        {"mkdir makes a folder", [](P d) { return said(::mkdir(at(d, "new").c_str(), 0750)); }, 0, "new", none, moves(Nlink | Mtime | Ctime), none, true},
        {"mkdir in a folder below", [](P d) { return said(::mkdir(at(d, "b/new").c_str(), 0750)); }, 0, "b/new", none, none, moves(Nlink | Mtime | Ctime), true},
        {"mkdir of a file's name", [](P d) { return said(::mkdir(at(d, "f").c_str(), 0755)); }, EEXIST, "f"},
        {"mkdir of a folder's name", [](P d) { return said(::mkdir(at(d, "sub").c_str(), 0755)); }, EEXIST, "sub"},
        {"mkdir in a missing folder", [](P d) { return said(::mkdir(at(d, "missing/new").c_str(), 0755)); }, ENOENT},
        {"mkdir under a file", [](P d) { return said(::mkdir(at(d, "f/new").c_str(), 0755)); }, ENOTDIR},
        {"mkdir of a name of 256 bytes", [](P d) { return said(::mkdir(at(d, LONG_NAME.c_str()).c_str(), 0755)); }, ENAMETOOLONG},
        {"mkdir in a folder its mode does not let its owner write", [](P d) { return said(::mkdir(at(d, "sub/new").c_str(), 0755)); }, EACCES, "sub", none, none, none, false, true, [](P d) { fs::permissions(d / "sub", fs::perms(0555)); }},
        // rmdir
        {"rmdir of an empty folder a program holds", [](P d) { return said(::rmdir(at(d, "sub").c_str())); }, 0, "sub", moves(Nlink, Ctime), moves(Nlink | Mtime | Ctime)},
        {"rmdir of a folder named through ..", [](P d) { return said(::rmdir(at(d, "full/../b").c_str())); }, 0, "", none, moves(Nlink | Mtime | Ctime)},
        {"rmdir of a folder that holds something", [](P d) { return said(::rmdir(at(d, "full").c_str())); }, ENOTEMPTY, "full"},
        {"rmdir of a file", [](P d) { return said(::rmdir(at(d, "f").c_str())); }, ENOTDIR, "f"},
        {"rmdir of a link", [](P d) { return said(::rmdir(at(d, "l").c_str())); }, ENOTDIR, "l"},
        {"rmdir of a missing name", [](P d) { return said(::rmdir(at(d, "missing").c_str())); }, ENOENT},
        {"rmdir of a folder's dot", [](P d) { return said(::rmdir(at(d, "sub/.").c_str())); }, EINVAL, "sub"},
        {"rmdir in a folder its mode does not let its owner write", [](P d) { return said(::rmdir(at(d, "b").c_str())); }, EACCES, "", none, none, none, false, true, [](P d) { fs::permissions(d, fs::perms(0555)); }},
        // symlink
        {"symlink makes a link", [](P d) { return said(::symlink("f", at(d, "s").c_str())); }, 0, "s", none, moves(Mtime | Ctime), none, true},
        {"symlink to nothing there", [](P d) { return said(::symlink("nowhere", at(d, "b/s").c_str())); }, 0, "b/s", none, none, moves(Mtime | Ctime), true},
        {"symlink of a name there", [](P d) { return said(::symlink("x", at(d, "f").c_str())); }, EEXIST, "f"},
        {"symlink in a missing folder", [](P d) { return said(::symlink("x", at(d, "missing/s").c_str())); }, ENOENT},
        {"symlink of a name of 256 bytes", [](P d) { return said(::symlink("x", at(d, LONG_NAME.c_str()).c_str())); }, ENAMETOOLONG},
        {"symlink to a target longer than a path", [](P d) { return said(::symlink(LONG_TARGET.c_str(), at(d, "s").c_str())); }, ENAMETOOLONG},
        {"symlink in a folder its mode does not let its owner write", [](P d) { return said(::symlink("x", at(d, "sub/s").c_str())); }, EACCES, "sub", none, none, none, false, true, [](P d) { fs::permissions(d / "sub", fs::perms(0555)); }},
        // readlink: a read, which leaves the access time (see the refusals)
        {"readlink of a link", [](P d) { char buf[16]; const ssize_t n = ::readlink(at(d, "l").c_str(), buf, sizeof buf); return n == 1 && buf[0] == 'f' ? 0 : n < 0 ? errno : -1; }, 0, "l"},
        {"readlink of a file", [](P d) { char buf[16]; return said(::readlink(at(d, "f").c_str(), buf, sizeof buf)); }, EINVAL, "f"},
        {"readlink of a missing name", [](P d) { char buf[16]; return said(::readlink(at(d, "missing").c_str(), buf, sizeof buf)); }, ENOENT},
        {"readlink through a link that leads to itself", [](P d) { char buf[16]; return said(::readlink(at(d, "loop/x").c_str(), buf, sizeof buf)); }, ELOOP},
        // truncate
        {"truncate shortens a file", [](P d) { return said(::truncate(at(d, "f").c_str(), 2)); }, 0, "f", moves(Size | Mtime | Ctime)},
        {"truncate lengthens a file", [](P d) { return said(::truncate(at(d, "f").c_str(), 9)); }, 0, "f", moves(Size | Mtime | Ctime)},
        {"truncate through a link", [](P d) { return said(::truncate(at(d, "l").c_str(), 0)); }, 0, "f", moves(Size | Mtime | Ctime)},
        {"truncate of a folder", [](P d) { return said(::truncate(at(d, "sub").c_str(), 0)); }, EISDIR, "sub"},
        {"truncate to a negative length", [](P d) { return said(::truncate(at(d, "f").c_str(), -1)); }, EINVAL, "f"},
        {"truncate of a missing name", [](P d) { return said(::truncate(at(d, "missing").c_str(), 0)); }, ENOENT},
        {"truncate under a file", [](P d) { return said(::truncate(at(d, "f/x").c_str(), 0)); }, ENOTDIR},
        {"truncate of a file its mode does not let its owner write", [](P d) { return said(::truncate(at(d, "f").c_str(), 0)); }, EACCES, "f", none, none, none, false, true, [](P d) { fs::permissions(d / "f", fs::perms(0444)); }},
        // ftruncate
        {"ftruncate shortens a file", [](P d) { const int fd = ::open(at(d, "f").c_str(), O_RDWR); const int r = said(::ftruncate(fd, 1)); ::close(fd); return r; }, 0, "f", moves(Size | Mtime | Ctime)},
        {"ftruncate of a file open to read", [](P d) { const int fd = ::open(at(d, "f").c_str(), O_RDONLY); const int r = said(::ftruncate(fd, 1)); ::close(fd); return r; }, EINVAL, "f"},
        {"ftruncate to a negative length", [](P d) { const int fd = ::open(at(d, "f").c_str(), O_RDWR); const int r = said(::ftruncate(fd, -1)); ::close(fd); return r; }, EINVAL, "f"},
        // chmod
        {"chmod of a file", [](P d) { return said(::chmod(at(d, "f").c_str(), 0600)); }, 0, "f", moves(Mode | Ctime)},
        {"chmod of a folder", [](P d) { return said(::chmod(at(d, "sub").c_str(), 0700)); }, 0, "sub", moves(Mode | Ctime)},
        {"chmod through a link", [](P d) { return said(::chmod(at(d, "l").c_str(), 0640)); }, 0, "f", moves(Mode | Ctime)},
        {"chmod of a missing name", [](P d) { return said(::chmod(at(d, "missing").c_str(), 0600)); }, ENOENT},
        {"chmod under a file", [](P d) { return said(::chmod(at(d, "f/x").c_str(), 0600)); }, ENOTDIR},
        {"chmod through a link that leads to itself", [](P d) { return said(::chmod(at(d, "loop").c_str(), 0600)); }, ELOOP},
        // chown: the person's own ids only (see the refusals)
        {"chown to the person's own user and group", [](P d) { return said(::chown(at(d, "f").c_str(), ::getuid(), ::getgid())); }, 0, "f", moves(Ctime)},
        {"chown to the own group alone", [](P d) { return said(::chown(at(d, "sub").c_str(), static_cast<uid_t>(-1), ::getgid())); }, 0, "sub", moves(Ctime)},
        {"chown that names no one", [](P d) { return said(::chown(at(d, "f").c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1))); }, 0, "f", moves(0, Ctime)},
        {"lchown of a link", [](P d) { return said(::lchown(at(d, "l").c_str(), ::getuid(), ::getgid())); }, 0, "l", moves(Ctime)},
        {"chown to another user and group", [](P d) { return said(::chown(at(d, "f").c_str(), 123, 456)); }, EPERM, "f"},
        {"chown to another user", [](P d) { return said(::chown(at(d, "f").c_str(), 123, static_cast<gid_t>(-1))); }, EPERM, "f"},
        {"chown to another group", [](P d) { return said(::chown(at(d, "sub").c_str(), ::getuid(), 456)); }, EPERM, "sub"},
        {"lchown of a link to another user", [](P d) { return said(::lchown(at(d, "l").c_str(), 123, 456)); }, EPERM, "l"},
        {"chown of a missing name", [](P d) { return said(::chown(at(d, "missing").c_str(), ::getuid(), ::getgid())); }, ENOENT},
        {"chown through a link that leads to itself", [](P d) { return said(::chown(at(d, "loop").c_str(), ::getuid(), ::getgid())); }, ELOOP},
        // utimensat
        {"utimensat to now", [](P d) { return said(::utimensat(AT_FDCWD, at(d, "f").c_str(), nullptr, 0)); }, 0, "f", moves(Atime | Mtime | Ctime)},
        {"utimensat of the access time alone", [omit](P d) { const auto t = omit(SOME, {0, UTIME_OMIT}); return said(::utimensat(AT_FDCWD, at(d, "f").c_str(), t.data(), 0)); }, 0, "f", moves(Atime | Ctime)},
        {"utimensat of the modification time alone", [omit](P d) { const auto t = omit({0, UTIME_OMIT}, SOME); return said(::utimensat(AT_FDCWD, at(d, "f").c_str(), t.data(), 0)); }, 0, "f", moves(Mtime | Ctime)},
        {"utimensat of the access time to now alone", [omit](P d) { const auto t = omit({0, UTIME_NOW}, {0, UTIME_OMIT}); return said(::utimensat(AT_FDCWD, at(d, "f").c_str(), t.data(), 0)); }, 0, "f", moves(Atime | Ctime)},
        {"utimensat that omits both", [omit](P d) { const auto t = omit({0, UTIME_OMIT}, {0, UTIME_OMIT}); return said(::utimensat(AT_FDCWD, at(d, "f").c_str(), t.data(), 0)); }, 0, "f"},
        {"utimensat of a folder", [omit](P d) { const auto t = omit(SOME, SOME); return said(::utimensat(AT_FDCWD, at(d, "sub").c_str(), t.data(), 0)); }, 0, "sub", moves(Atime | Mtime | Ctime)},
        {"utimensat of a link itself", [omit](P d) { const auto t = omit(SOME, SOME); return said(::utimensat(AT_FDCWD, at(d, "l").c_str(), t.data(), AT_SYMLINK_NOFOLLOW)); }, 0, "l", moves(Atime | Mtime | Ctime)},
        {"utimensat with nanoseconds past a second", [omit](P d) { const auto t = omit({1, 1'000'000'000}, SOME); return said(::utimensat(AT_FDCWD, at(d, "f").c_str(), t.data(), 0)); }, EINVAL, "f"},
        {"utimensat of a missing name", [](P d) { return said(::utimensat(AT_FDCWD, at(d, "missing").c_str(), nullptr, 0)); }, ENOENT},
        {"utimensat under a file", [](P d) { return said(::utimensat(AT_FDCWD, at(d, "f/x").c_str(), nullptr, 0)); }, ENOTDIR},
        {"utimensat through a link that leads to itself", [](P d) { return said(::utimensat(AT_FDCWD, at(d, "loop").c_str(), nullptr, 0)); }, ELOOP},
    };
}

// One refusal the folder makes by design, and why.
struct Refusal {
    // Names the case in the trace of a failure.
    const char* what;
    // As in Case: gets a folder laid out by lay_out() and gives 0 or an errno.
    std::function<int(const fs::path&)> call;
    // Has no default, so that each row states the error it expects.
    int answer;
    // Printed when the answer differs, so that whoever changes the behaviour sees what the refusal
    // rests on.
    const char* reason;
};

// These rows are kept apart from calls() since the errors are the folder's choice and not a fault
// in the arguments. Their neighbours in calls() show that ordinary errors come before the choice:
// a link to a name already there answers EEXIST, and a link of a missing file ENOENT.
std::vector<Refusal> refusals() {
    using P = const fs::path&;
    return {
        {"link gives a file a second name", [](P d) { return said(::link(at(d, "f").c_str(), at(d, "g").c_str())); }, EPERM,
         "the files space names each item once: a second name would be a second item on every other device"},
        {"mkfifo makes a fifo", [](P d) { return said(::mkfifo(at(d, "fifo").c_str(), 0644)); }, EPERM,
         "the files space holds files, folders and links only, which every device can show"},
        {"mknod makes a device", [](P d) { return said(::mknod(at(d, "dev").c_str(), S_IFCHR | 0644, ::makedev(1, 3))); }, EPERM,
         "the same: a device means nothing on another device"},
        {"bind makes a socket", [](P d) {
             // Binding a local socket to a path is what makes the socket's file, so the socket
             // need not listen or connect.
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // snprintf keeps within sun_path and ends the name with a zero, but cuts a longer
             // one. The whole path has to fit in 107 bytes on Linux, so the folder names above it
             // must stay short.
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at(d, "sock").c_str());
             // The errno is read before the close that follows, which could overwrite it.
             const int r = said(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
             ::close(s);
             return r;
         }, EPERM, "the same: a socket is a program's, not a file to sync"},
        {"chown to another owner", [](P d) { return said(::chown(at(d, "f").c_str(), 123, 456)); }, EPERM,
         "one owner: every item is the person's, on every device, whatever ids it has there"},
    };
}

// One device and one mount serve the whole test. The fixture remembers where the mount is, so that
// it can be detached however the test ends.
class MountCalls : public Bed {
  protected:
    // The check comes before Bed::SetUp(), so a machine without FUSE skips without setting up the
    // bed.
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "FUSE cannot be used here (it needs /dev/fuse and root), so the mounted folder's calls are not tried.";
        }
        Bed::SetUp();
    }
    // GoogleTest calls this after a skip in SetUp() too; point_ is still empty then, and the
    // unmount is left out.
    void TearDown() override {
        Bed::TearDown();
        // Comes after the bed has been torn down and catches a mount still there. MNT_DETACH takes
        // it out of the tree even while something holds it open; where nothing is mounted any more
        // the call fails, and its result does not matter.
        if (!point_.empty()) ::umount2(point_.c_str(), MNT_DETACH);
    }
    // Gives the folder of the mount, or an empty path when the device could not be made or set up.
    // The caller has to check HasFailure() before using the path, since names joined to an empty
    // one would land in the working directory.
    fs::path mount_alone(Device*& out) {
        auto& d = device("desk", lab.lan());
        out = &d;
        if (!HasFailure()) EXPECT_EQ(set_up(d, "Ann"), "");
        if (HasFailure()) return {};
        // Remembered before the mount is tried, so TearDown() also detaches one that was made
        // although mount_files_at() reported an error.
        point_ = lab.scratch() / "desk-files";
        EXPECT_EQ(mount_files_at(d, point_), "");
        return point_;
    }
    // Where the mount is or was about to be; empty until mount_alone() has got that far.
    fs::path point_;
};

// Gives the same attributes that differing() compares, so a failure shows the values behind the
// words.
std::string stat_text(const struct stat& s) {
    char out[200];
    // The mode is in octal with its type bits, so a plain file of mode 0644 reads 100644, and the
    // nanoseconds are padded to nine digits, so 123 reads .000000123. The casts fit the fields to
    // the format, as their types differ between platforms.
    std::snprintf(out, sizeof out, "size %lld mode %o owner %u:%u nlink %llu atime %lld.%09ld mtime %lld.%09ld ctime %lld.%09ld",
                  static_cast<long long>(s.st_size), s.st_mode, s.st_uid, s.st_gid,
                  static_cast<unsigned long long>(s.st_nlink), static_cast<long long>(s.st_atim.tv_sec), s.st_atim.tv_nsec,
                  static_cast<long long>(s.st_mtim.tv_sec), s.st_mtim.tv_nsec, static_cast<long long>(s.st_ctim.tv_sec),
                  s.st_ctim.tv_nsec);
    return out;
}

// The attributes shown on `what` changed as `want` says.
void expect_changes(const char* what, const struct stat& before, const struct stat& after, const Change& want) {
    // Example, unlinking a held file with moves(Nlink, Ctime): if the link count and the change
    // time differ, got is 72, and 8 without the free bit, which equals the 8 wanted. Had the
    // modification time moved as well, 104 would become 40 and the case fail with "nlink mtime"
    // against "nlink".
    const unsigned got = differing(before, after) & ~want.free;
    EXPECT_EQ(named(got), named(want.changed & ~want.free))
        << "on " << what << "\n  before: " << stat_text(before) << "\n  after:  " << stat_text(after);
}

bool later_or_same(const timespec& a, const timespec& b) {
    // The nanoseconds decide only within the same second: 5 s and 100 ns is later than 4 s and 900
    // ns. Equal times pass, as a call may fall on the very tick it is compared with.
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Every case in a fresh folder of its own, laid out and timed long past.
void run_calls(const fs::path& root) {
    int n = 0;
    // An EXPECT that fails lets the next case run, while an ASSERT returns from this function and
    // leaves out the cases after it.
    for (const auto& c : calls()) {
        SCOPED_TRACE(c.what);
        const fs::path d = root / ("call-" + std::to_string(++n));
        fs::create_directories(d);
        lay_out(d);
        // Comes before the times are set, since a chmod moves the change time. The stamps that
        // follow run with all capabilities, so full/x can still be reached where `prepare` has
        // taken the search permission from full.
        if (c.prepare) c.prepare(d);
        // The names are those lay_out() makes. Stamping an item does not move its folder's times,
        // so the order within the list does not matter.
        for (const char* name : {"f", "e", "sub", "full", "full/x", "b", "l", "loop"}) set_past(d / name);
        set_past(d);
        // Left empty when the row watches nothing; the checks below look at c.item for that and
        // not at this string.
        const std::string item = *c.item ? at(d, c.item) : std::string();
        // O_PATH refers to the item without opening its contents, so it needs no permission on the
        // item and reads nothing; O_NOFOLLOW makes it hold `l` and not the `f` behind it. The
        // descriptor stays with the item when its name is changed or removed, which lets the later
        // stat see a renamed file, or a link count of 0 after an unlink.
        const int held = *c.item && !c.made ? ::open(item.c_str(), O_PATH | O_NOFOLLOW) : -1;
        if (*c.item && !c.made) ASSERT_GE(held, 0) << item;
        struct stat item_before {}, folder_before {}, other_before {};
        // The first stats are taken after the last stamp and after the item is held, so what
        // differs later comes from the call alone.
        if (held >= 0) ASSERT_EQ(::fstat(held, &item_before), 0);
        ASSERT_EQ(::lstat(d.c_str(), &folder_before), 0);
        // b/ is looked at in every case, also where the row says nothing of it: its default
        // demands that a call elsewhere leaves it alone.
        ASSERT_EQ(::lstat((d / "b").c_str(), &other_before), 0);
        // The earliest moment a new item's times may show, read from the same clock that file
        // times count in.
        timespec started{};
        ::clock_gettime(CLOCK_REALTIME, &started);
        int answer = 0;
        {
            // The capabilities are back at the end of this block, before the checks below, which
            // have to look into folders whose modes may be closed.
            std::optional<Bare> bare;
            if (c.bare) {
                // Made here and not in `prepare`, so that the call alone runs without the
                // capabilities.
                bare.emplace();
                ASSERT_TRUE(bare->ok()) << "cannot drop the capabilities that pass over modes";
            }
            answer = c.call(d);
        }
        // A wrong answer does not end the case: the checks that follow still tell what the call
        // changed.
        EXPECT_EQ(answer, c.answer) << std::strerror(answer) << ", where " << std::strerror(c.answer) << " was due";
        struct stat after {};
        if (held >= 0) {
            // Asks through the descriptor, since the name may be gone by now or belong to
            // something else.
            EXPECT_EQ(::fstat(held, &after), 0);
            expect_changes(c.item, item_before, after, c.on_item);
            ::close(held);
        }
        if (c.made) {
            // lstat, as the item made may be a link that leads nowhere, such as b/s.
            ASSERT_EQ(::lstat(item.c_str(), &after), 0) << "the call made " << c.item;
            // A new folder counts its name in the parent and its own dot, a file or a link just
            // its name.
            EXPECT_EQ(after.st_nlink, S_ISDIR(after.st_mode) ? 2u : 1u);
            EXPECT_EQ(after.st_uid, ::getuid());
            EXPECT_EQ(after.st_gid, ::getgid());
            // Compared with the moment before the call and not for equality, as the folder takes
            // the time a little later, at some point during the call.
            for (const timespec& t : {after.st_atim, after.st_mtim, after.st_ctim}) {
                EXPECT_TRUE(later_or_same(t, started)) << "a new item's times are the call's: " << stat_text(after);
            }
        }
        // The case's folder keeps its name in all rows, so its name is enough here and no
        // descriptor is held on it.
        if (::lstat(d.c_str(), &after) == 0) expect_changes("its folder", folder_before, after, c.on_folder);
        // One row removes b/ through full/../b, and then there is nothing left to compare; that it
        // went shows in the Nlink change due on the case's folder.
        if (::lstat((d / "b").c_str(), &after) == 0) expect_changes("the folder b", other_before, after, c.on_other);
        // A folder that its mode closes is opened again for the next run's removal.
        ::chmod(d.c_str(), 0755);
    }
}

// A set access time reads back as set, whatever the modification time,
// and stays through what changes the file but not its access time.
void run_access_times(const fs::path& root) {
    // The files of both tables share this folder. Their names carry a running number and a prefix,
    // so each row has a file no other row has touched.
    const fs::path d = root / "access";
    fs::create_directories(d);
    // The seconds lie around the limits of 32-bit numbers: kept in a signed one, 2147483648 would
    // come back negative, and 4294967296 would come back as 0 from either kind. 9000000000 is past
    // 2^33, so one or two extra bits beside 32 are not enough either.
    const struct {
        const char* what;
        timespec atime;
        timespec mtime;
    } cases[] = {
        {"2^31 and 2^32", {2147483648, 0}, {4294967296, 0}},
        {"2^31 both", {2147483648, 5}, {2147483648, 5}},
        {"2^31 - 1 and 2^31", {2147483647, 999'999'999}, {2147483648, 0}},
        {"2^32 and the epoch", {4294967296, 1}, {0, 0}},
        {"later than 2^33", {9'000'000'000, 42}, {1'000'000'000, 0}},
        {"an access time before the modification time", {1'000'000'000, 0}, {1'600'000'000, 500}},
    };
    // Runs on through both loops: the first makes f-1 to f-6, the second step-7 to step-13.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path f = d / ("f-" + std::to_string(++n));
        write_file(f, "x");
        // In the order utimensat wants: the access time, then the modification time.
        const timespec times[2] = {c.atime, c.mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        // Both times are compared with what was set, as a folder might derive one from the other
        // or limit one by the other; the rows have the access time earlier, equal and later.
        EXPECT_TRUE(same_time(st.st_atim, c.atime)) << stat_text(st);
        EXPECT_TRUE(same_time(st.st_mtim, c.mtime)) << stat_text(st);
    }
    // Then what moves one time leaves the other, as set.
    const timespec set{1'700'000'000, 250};
    // The two flags say whether each time still equals `set` after the step; false means that it
    // must differ, not just that it may.
    const struct {
        const char* what;
        std::function<bool(const fs::path&)> step;
        // True for the read as well: reading a file here does not move its access time.
        bool atime_kept;
        bool mtime_kept;
    } steps[] = {
        {"a write", [](const fs::path& f) { const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND); const bool ok = fd >= 0 && ::write(fd, "y", 1) == 1; return ::close(fd) == 0 && ok; }, true, false},
        {"a truncation", [](const fs::path& f) { return ::truncate(f.c_str(), 0) == 0; }, true, false},
        {"a read", [](const fs::path& f) { return !read_text(f).empty(); }, true, true},
        {"a chmod", [](const fs::path& f) { return ::chmod(f.c_str(), 0600) == 0; }, true, true},
        {"a rename", [](const fs::path& f) { return ::rename(f.c_str(), (f.string() + "-moved").c_str()) == 0 && ::rename((f.string() + "-moved").c_str(), f.c_str()) == 0; }, true, true},
        {"touch -a", [](const fs::path& f) { return std::system(("touch -a '" + f.string() + "'").c_str()) == 0; }, false, true},
        {"touch -m", [](const fs::path& f) { return std::system(("touch -m '" + f.string() + "'").c_str()) == 0; }, true, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const fs::path f = d / ("step-" + std::to_string(++n));
        // A new file for each step, written before its times are set, as the write itself moves
        // the modification time.
        write_file(f, "some bytes");
        const timespec times[2] = {set, set};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        // A step that did nothing would leave both times as they were and pass as "kept", so its
        // success is required first.
        ASSERT_TRUE(s.step(f));
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        // Equality of two booleans checks both directions: `touch -a` has to move the access time
        // away from `set`, and `touch -m` has to leave it.
        EXPECT_EQ(same_time(st.st_atim, set), s.atime_kept) << stat_text(st);
        EXPECT_EQ(same_time(st.st_mtim, set), s.mtime_kept) << stat_text(st);
    }
}

// A folder counts 2 and one for each folder in it; a file 1, and 0 once
// removed while a program holds it open.
void run_link_counts(const fs::path& root) {
    // The rows below build up one tree here, step by step, so this folder starts empty and nothing
    // else may be put into it.
    const fs::path d = root / "links";
    fs::create_directories(d);
    // Uses lstat, so a link's own count is read and not its target's. A missing item gives -1,
    // which no real count can equal.
    const auto count = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_nlink) : -1L;
    };
    // The order matters, as each step starts from the tree the last one left. The folder goes from
    // 2 to 5 with a, b and c, to 4 without c, and to 3 when b moves into a; a then holds inner and
    // b and counts 4, and 3 once inner has replaced b.
    const struct {
        const char* what;
        std::function<void()> step;
        // Relative to the folder of this check; "" stands for that folder itself.
        const char* path;
        long links;
    } cases[] = {
        {"an empty folder", [] {}, "", 2},
        {"a folder with a file", [&] { write_file(d / "f", "x"); }, "", 2},
        {"the file", [] {}, "f", 1},
        {"a link", [&] { fs::create_symlink("f", d / "l"); }, "l", 1},
        {"a folder with three folders", [&] { for (const char* s : {"a", "b", "c"}) fs::create_directories(d / s); }, "", 5},
        {"a folder in it, holding one", [&] { fs::create_directories(d / "a" / "inner"); }, "a", 3},
        {"one removed", [&] { fs::remove(d / "c"); }, "", 4},
        {"one moved out", [&] { fs::rename(d / "b", d / "a" / "b"); }, "", 3},
        {"the folder it went to", [] {}, "a", 4},
        {"one moved over an empty one", [&] { fs::rename(d / "a" / "inner", d / "a" / "b"); }, "a", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.step();
        // Joining "" adds only a slash at the end, which names the same folder.
        EXPECT_EQ(count(d / c.path), c.links);
    }
    // Held open, then removed: a file and a folder.
    const struct {
        const char* what;
        std::function<void()> make;
        // Gives 0 on success, as unlink and rmdir do.
        std::function<int()> remove;
        // The rows differ in how the item is held: to read, to write, or as a folder, since each
        // could be treated differently when the name goes.
        int flags;
        const char* name;
    } held[] = {
        {"a file held open", [&] { write_file(d / "open", "x"); }, [&] { return ::unlink((d / "open").c_str()); }, O_RDONLY, "open"},
        {"a file held open to write", [&] { write_file(d / "writing", "x"); }, [&] { return ::unlink((d / "writing").c_str()); }, O_WRONLY, "writing"},
        {"a folder held open", [&] { fs::create_directories(d / "gone"); }, [&] { return ::rmdir((d / "gone").c_str()); }, O_RDONLY | O_DIRECTORY, "gone"},
    };
    for (const auto& h : held) {
        SCOPED_TRACE(h.what);
        h.make();
        // Opened before the removal: afterwards no name leads to the item, and the descriptor is
        // the one way left to ask for its count.
        const int fd = ::open((d / h.name).c_str(), h.flags);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(h.remove(), 0);
        struct stat st {};
        // The stat itself has to work on an item without a name; a folder that looked it up by its
        // old path would fail here.
        EXPECT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_nlink, 0u);
        ::close(fd);
    }
}

// Programs that keep owners, run as root, the folder's person here: those
// that set the person's own owners end with status 0; a tar that sets
// other owners is told it could not (status 2), and unpacks without
// them when asked not to keep them.
void run_owner_programs(const fs::path& root, const fs::path& scratch) {
    // Lies in the scratch space and not in the mounted folder, so the archives and copies start
    // from an ordinary file system. It holds a folder, files and a link, as programs may set
    // owners on each kind by a different call.
    const fs::path source = scratch / "owned";
    fs::create_directories(source / "inner");
    write_file(source / "inner" / "a.txt", "a");
    write_file(source / "b.txt", "b");
    fs::create_symlink("b.txt", source / "link");
    const fs::path archive = scratch / "owned.tar";
    // Gives the program's exit status, or -1 if it did not end by itself or could not be started.
    // Output is thrown away, as the status alone is compared. Inside this function the name hides
    // the run() of the test bed.
    const auto run = [](const std::string& command) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // With -C the names in the archive start at owned/, so unpacking makes a folder owned/ in the
    // target, as the paths checked below expect.
    ASSERT_EQ(run("tar -cf '" + archive.string() + "' -C '" + scratch.string() + "' owned"), 0);
    const fs::path foreign = scratch / "foreign.tar";
    // The ids are written into the archive by tar, so no file has to belong to them on this
    // machine.
    ASSERT_EQ(run("tar --owner=4321 --group=4321 -cf '" + foreign.string() + "' -C '" + scratch.string() + "' owned"), 0);
    const fs::path d = root / "programs";
    // tar does not make the folder that -C names, so these three are made first. rsync and cp make
    // their own; for cp the target must not be there yet, or the copy would land in cp/owned and
    // not be cp itself.
    for (const char* in : {"tar", "foreign", "foreign-unowned"}) fs::create_directories(d / in);
    const struct {
        const char* what;
        std::string command;
        // 2 is the status with which tar reports that something could not be done, here the change
        // of owners the folder refuses.
        int status;
    } cases[] = {
        {"tar -xpf, which sets the archive's owners", "tar -xpf '" + archive.string() + "' -C '" + (d / "tar").string() + "'", 0},
        {"rsync -a", "rsync -a '" + source.string() + "/' '" + (d / "rsync").string() + "/'", 0},
        {"cp -a", "cp -a '" + source.string() + "' '" + (d / "cp").string() + "'", 0},
        {"tar -xpf of other owners", "tar -xpf '" + foreign.string() + "' -C '" + (d / "foreign").string() + "'", 2},
        {"tar -xf --no-same-owner of other owners",
         "tar --no-same-owner -xf '" + foreign.string() + "' -C '" + (d / "foreign-unowned").string() + "'", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.command), c.status) << c.command;
    }
    // One path from each program's result, with files, a link and a folder among them. The one
    // under foreign/ has to exist although its tar ended with status 2: the contents are unpacked,
    // just without the archive's owners.
    for (const fs::path& p : {d / "tar" / "owned" / "b.txt", d / "rsync" / "inner" / "a.txt", d / "cp" / "link",
                              d / "foreign" / "owned" / "b.txt", d / "foreign-unowned" / "owned" / "inner"}) {
        struct stat st {};
        // lstat, since cp/link is a link and its own owner is the one in question.
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, ::getuid()) << p;
        EXPECT_EQ(st.st_gid, ::getgid()) << p;
    }
}

void run_refusals(const fs::path& root) {
    int n = 0;
    // As in run_calls(), each row has a new folder, so a call that wrongly succeeds cannot disturb
    // the next row.
    for (const auto& r : refusals()) {
        SCOPED_TRACE(r.what);
        const fs::path d = root / ("refusal-" + std::to_string(++n));
        fs::create_directories(d);
        // Puts the `f` in place that the link and chown rows act on. Times are neither set nor
        // compared here: the answer is all that is checked.
        lay_out(d);
        EXPECT_EQ(r.call(d), r.answer) << "by design, since " << r.reason;
    }
}

// What a restart keeps of what is kept in memory only: a folder's mode and
// times, a set access time and the change times start again.
void run_restart(Device& desk, const fs::path& a, const std::function<void()>& remount) {
    const fs::path d = a / "restart";
    // The checks are on kept/ and not on its parent, so what is made beside it does not matter to
    // them.
    fs::create_directories(d / "kept");
    write_file(d / "kept" / "f", "x");
    // Differs from the 0755 expected after the remount, so a mode that was kept by mistake would
    // show.
    ASSERT_EQ(::chmod((d / "kept").c_str(), 0700), 0);
    // The access time differs from the modification time, so it can be told afterwards whether the
    // access time was kept or replaced by the other.
    const timespec file_times[2] = {{1'000'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "kept" / "f").c_str(), file_times, 0), 0);
    // Set after the file was made, since making it moves the folder's modification time.
    const timespec folder_times[2] = {SOME, SOME};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "kept").c_str(), folder_times, 0), 0);
    // Has to be answered before the mount goes, as the file's modification time is expected to
    // outlast it.
    ASSERT_TRUE(desk.ask<table::FlushReply>(table::FlushArgs{}));
    // Taken before the remount, so a time that starts again cannot be earlier than this, while the
    // times set above are years earlier.
    timespec restarted{};
    ::clock_gettime(CLOCK_REALTIME, &restarted);
    remount();
    // An ASSERT inside the callback returns from the callback only, so a fatal failure there has
    // to be looked for here; without this, the stats below would run against a mount that is not
    // there.
    if (::testing::Test::HasFatalFailure()) return;
    struct stat folder {}, file {};
    ASSERT_EQ(::stat((d / "kept").c_str(), &folder), 0);
    ASSERT_EQ(::stat((d / "kept" / "f").c_str(), &file), 0);
    // The mask takes off the type bits: a folder's 040755 becomes 0755.
    EXPECT_EQ(folder.st_mode & 07777, 0755u) << stat_text(folder);
    EXPECT_TRUE(later_or_same(folder.st_mtim, restarted)) << stat_text(folder);
    EXPECT_TRUE(later_or_same(folder.st_ctim, restarted)) << stat_text(folder);
    // Index 1 is the modification time, the one time of the file that is kept.
    EXPECT_TRUE(same_time(file.st_mtim, file_times[1])) << stat_text(file);
    EXPECT_TRUE(same_time(file.st_atim, file_times[1])) << "the access time shows the modification time: " << stat_text(file);
    EXPECT_TRUE(later_or_same(file.st_ctim, restarted)) << stat_text(file);
}

// The parts work in folders with names of their own (call-1, access, links, programs, refusal-1,
// restart), so they can share the mount. The restart comes last, as it takes that mount away and
// makes it again.
TEST_F(MountCalls, EachCallAnswersAndChangesWhatPosixSays) {
    Device* desk = nullptr;
    const fs::path a = mount_alone(desk);
    // Stops before anything is written, as the path may be empty or lead to a plain folder where
    // no mount was made.
    ASSERT_FALSE(HasFailure());
    {
        SCOPED_TRACE("the calls");
        // A fatal failure inside a part ends that part only; it is not asked for here, so the
        // later parts still run and report.
        run_calls(a);
    }
    {
        SCOPED_TRACE("access times");
        run_access_times(a);
    }
    {
        SCOPED_TRACE("link counts");
        run_link_counts(a);
    }
    {
        SCOPED_TRACE("programs that keep owners");
        // The scratch space is passed too, since the sources and archives must lie outside the
        // mounted folder.
        run_owner_programs(a, lab.scratch());
    }
    {
        SCOPED_TRACE("the refusals by design");
        run_refusals(a);
    }
    {
        SCOPED_TRACE("a restart");
        // What is restarted here is the mount: the device is asked to unmount and is then mounted
        // at the same path, without a stop() in between. The path has to be the same, as
        // run_restart() goes on using the names it had before.
        run_restart(*desk, a, [&] {
            ASSERT_TRUE(desk->ask<table::Done>(table::UnmountArgs{}));
            EXPECT_EQ(mount_files_at(*desk, a), "");
        });
    }
}

}  // namespace mount_calls

}  // namespace
