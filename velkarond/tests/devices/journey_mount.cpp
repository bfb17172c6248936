// The mounted view: two devices of one person each show their files as a
// folder through FUSE. What is copied into one folder appears in the other
// byte for byte; renames, overwrites and deletes travel back; a flushed
// file survives a killed daemon; an ignore file keeps a file on its device;
// writes on both sides of a cut link show both versions; a mount a killed
// run left is cleared at the next start, though that run does not mount.
//
// Real programs work in the folder and find everything as they left it, also
// after the daemon was killed: tar then diff -r, git gc then git fsck, a
// second rsync that has nothing to send, an SQLite database that checks
// whole, fio's written blocks verifying; files written in place even when
// the kill comes before anything was saved. And a program that keeps a file
// open reads another device's change within a second of its arrival.
//
// Nothing a program was told is done is lost to a killed daemon: programs
// that unpack, commit, copy, make folders and links, move and rename, and
// save atomically, then a kill a second after the last one ends, with
// nothing flushed; after the start every path, kind, SHA-256, mode and link
// target is as in a plain folder where the same programs ran. It runs
// VELKARON_KILL_ROUNDS rounds (2 unless set).
//
// Skips with one sentence where /dev/fuse or root is missing. The devices'
// mounts live in this machine's mount namespace: whatever a killed device
// left mounted is detached when the test ends.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "velkarond/tests/devices/mount_bed.hpp"
#include "velkarond/tests/devices/page_cache.hpp"

namespace {

using namespace testbed;

std::string hash_of(const std::string& bytes) {
    return velkaron_encoding::text::hex(velkaron_crypto::derive::hash(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every file below the folder, by relative path, with the hash of its
// bytes; none when the folder cannot be read.
std::map<std::string, std::string> hashes(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) out[fs::relative(it->path(), root).string()] = hash_of(read_text(it->path()));
    }
    if (ec) return {};
    return out;
}

// The command's exit status and what it printed, both streams together.
std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "cannot start: " + command};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A tree such as a project holds: nested folders, files from empty to a
// few MiB, modes other than the default, a link and set times.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "src" / "deep" / "deeper");
    fs::create_directories(root / "docs");
    for (unsigned k = 0; k < 40; ++k) {
        const fs::path dir = k % 3 == 0 ? root / "src" : k % 3 == 1 ? root / "src" / "deep" : root / "docs";
        write_file(dir / ("file-" + std::to_string(k) + ".txt"), noise(37 * k * k + k, 100 + k));
    }
    write_file(root / "src" / "deep" / "deeper" / "big.bin", noise(3'000'000, 99));
    write_file(root / "empty", "");
    write_file(root / "run.sh", "#!/bin/sh\necho hello\n");
    fs::permissions(root / "run.sh", fs::perms(0755));
    fs::permissions(root / "docs" / "file-2.txt", fs::perms(0600));
    fs::create_symlink("src/deep/deeper/big.bin", root / "link-to-big");
    const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, (root / "docs" / "file-5.txt").c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Runs the step in a child process that may not keep set-user-ID and
// set-group-ID bits on what it writes (no CAP_FSETID), as a user's own
// programs; true when the step succeeded there.
bool without_fsetid(const std::function<bool()>& step) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(2);
        caps[CAP_FSETID / 32].effective &= ~(1u << (CAP_FSETID % 32));
        if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(2);
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every entry below the folder, one line each: path, kind, mode, and the
// SHA-256 of a file's bytes or a link's target; links are not followed. A
// git index holds each file's inode number and times, which differ between
// any two folders: its bytes are left out.
const char* const MANIFEST = R"PY(
import hashlib, os, stat, sys
root = sys.argv[1]
for top, dirs, files in os.walk(root):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(top, name)
        st = os.lstat(p)
        rel = os.path.relpath(p, root)
        mode = oct(stat.S_IMODE(st.st_mode))
        if stat.S_ISLNK(st.st_mode):
            print(rel, "link", mode, os.readlink(p))
        elif stat.S_ISDIR(st.st_mode):
            print(rel, "dir", mode)
        elif rel.endswith(".git/index"):
            print(rel, "file", mode)
        else:
            with open(p, "rb") as f:
                print(rel, "file", mode, hashlib.sha256(f.read()).hexdigest())
)PY";

// One round of programs in the folder: the last round's folder removed, an
// archive of some 2,800 entries unpacked, a git commit, an rsync copy,
// folders made, links, folders moved, a rename, sed -i, and atomic saves
// from Python and vim (or, without vim, a write beside and a rename).
const char* const PROGRAMS = R"SH(set -euo pipefail
export GIT_AUTHOR_DATE=2026-01-01T00:00:00Z GIT_COMMITTER_DATE=2026-01-01T00:00:00Z
cd "$1"
rm -rf "round-$(($2 - 1))"
mkdir "round-$2"
cd "round-$2"
tar -xf "$3"
git init -q repo
cp -r project/src/part-1 project/src/part-2 repo/
git -C repo -c user.name=Ada -c user.email=ada@example.invalid add -A
git -C repo -c user.name=Ada -c user.email=ada@example.invalid commit -q -m first
rsync -a project/ mirror/
mkdir -p deep/a/b/c
ln -s ../../project/run.sh deep/a/run-link
ln -s nowhere deep/dangling
mv project/docs deep/a/b/moved-docs
mv mirror/src mirror/source
mv deep/a/b/c deep/c
mv project/notes.txt project/notes-renamed.txt
sed -i 's/hello/bye/' project/run.sh
python3 -c '
import os, tempfile
fd, temp = tempfile.mkstemp(dir="project", prefix=".config-")
with os.fdopen(fd, "w") as f:
    f.write("saved whole\n")
    f.flush()
    os.fsync(f.fileno())
os.chmod(temp, 0o640)
os.replace(temp, "project/config.txt")
'
if command -v vim >/dev/null; then
  vim -u NONE -i NONE -es -c 'set nobackup writebackup backupcopy=no' -c '%s/a/b/ge' -c 'wq' project/edit.txt
else
  sed 's/a/b/g' project/edit.txt > project/.edit.txt.tmp && mv project/.edit.txt.tmp project/edit.txt
fi
)SH";

// The project the archive holds: 40 folders of 68 files, from a few bytes
// to a few KiB, a script, files of other modes, links.
void make_project(const fs::path& root) {
    for (unsigned d = 0; d < 40; ++d) {
        const fs::path dir = root / (d % 4 == 0 ? "docs" : "src") / ("part-" + std::to_string(d));
        fs::create_directories(dir);
        for (unsigned k = 0; k < 68; ++k) {
            write_file(dir / ("f" + std::to_string(k) + ".txt"), noise(20 + (d * 68 + k) * 37 % 4000, d * 100 + k));
        }
    }
    write_file(root / "run.sh", "#!/bin/sh\necho hello\n");
    fs::permissions(root / "run.sh", fs::perms(0755));
    write_file(root / "notes.txt", "notes");
    write_file(root / "config.txt", "the first config");
    write_file(root / "edit.txt", "a cat and a hat\n");
    write_file(root / "secret.txt", "mine");
    fs::permissions(root / "secret.txt", fs::perms(0600));
    fs::create_symlink("src/part-1/f1.txt", root / "first-link");
    fs::create_symlink("docs", root / "docs-link");
}

// How many rounds the kill below runs.
int kill_rounds() {
    const char* set = std::getenv("VELKARON_KILL_ROUNDS");
    const int n = set ? std::atoi(set) : 0;
    return n > 0 ? n : 2;
}

class JourneyMount : public MountBed {
  protected:
    std::vector<table::File> listed(const Device& d, const std::string& path) {
        table::FilesArgs args;
        args.path = path;
        auto got = d.ask<table::FilesReply>(args);
        return got ? got->files : std::vector<table::File>{};
    }
    std::set<std::string> names(const Device& d, const std::string& path) {
        std::set<std::string> out;
        for (const auto& f : listed(d, path)) out.insert(f.name);
        return out;
    }
    static std::set<std::string> entries(const fs::path& dir) {
        std::set<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            out.insert(it->path().filename().string());
        }
        return out;
    }
};

TEST_F(JourneyMount, ACopiedFolderAppearsInTheOtherMountAndChangesComeBack) {
    auto [desk, laptop] = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    const fs::path a = mount(desk), b = mount(laptop);
    ASSERT_FALSE(HasFailure());

    // A folder of small, inline-sized, chunked and nested files.
    const fs::path source = lab.scratch() / "album";
    fs::create_directories(source / "inner" / "deeper");
    write_file(source / "small.txt", "a few bytes");
    write_file(source / "photo.bin", noise(300'000, 1));
    write_file(source / "film.bin", noise(6'000'000, 2));
    write_file(source / "inner" / "notes.txt", noise(1023, 3));
    write_file(source / "inner" / "deeper" / "page.bin", noise(1024, 4));
    write_file(source / "empty", "");
    const std::string copy = "cp -r '" + source.string() + "' '" + a.string() + "/'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    const auto want = hashes(source);
    ASSERT_EQ(want.size(), 6u);
    EXPECT_EQ(hashes(a / "album"), want) << "the desk's own mount reads back what was copied";

    std::map<std::string, std::string> there;
    EXPECT_TRUE(eventually([&] { return (there = hashes(b / "album")) == want; }))
        << "the laptop's mount holds " << ::testing::PrintToString(there);
    EXPECT_EQ(names(laptop, "album"), (std::set<std::string>{"empty", "film.bin", "inner", "photo.bin", "small.txt"}));
    for (const auto& f : listed(laptop, "album")) {
        if (f.name == "film.bin") EXPECT_EQ(f.size, 6'000'000u);
    }

    // Changes made in the laptop's mount reach the desk's, and its folder's
    // time shows them.
    struct stat album {};
    ASSERT_EQ(::stat((a / "album").c_str(), &album), 0);
    fs::rename(b / "album" / "small.txt", b / "album" / "renamed.txt");
    const std::string fresh = noise(400'000, 5);
    write_file(b / "album" / "photo.bin", fresh);
    fs::remove(b / "album" / "inner" / "deeper" / "page.bin");
    auto expected = want;
    expected.erase("small.txt");
    expected.erase("inner/deeper/page.bin");
    expected["renamed.txt"] = hash_of("a few bytes");
    expected["photo.bin"] = hash_of(fresh);
    std::map<std::string, std::string> back;
    EXPECT_TRUE(eventually([&] { return (back = hashes(a / "album")) == expected; }))
        << "the desk's mount holds " << ::testing::PrintToString(back);
    struct stat changed {};
    EXPECT_TRUE(eventually([&] {
        return ::stat((a / "album").c_str(), &changed) == 0 && (changed.st_mtim.tv_sec != album.st_mtim.tv_sec ||
                                                                  changed.st_mtim.tv_nsec != album.st_mtim.tv_nsec);
    })) << "the desk's folder keeps the time it had before the laptop's rename";
    EXPECT_EQ(names(desk, "album/inner/deeper"), std::set<std::string>{});

    // A stop unmounts.
    EXPECT_EQ(laptop.stop(), "");
    EXPECT_FALSE(is_mounted(b));
}

TEST_F(JourneyMount, AFlushedFileSurvivesAKilledDaemonAndIsSavedAfterTheRestart) {
    auto [desk, laptop] = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    const fs::path a = mount(desk);
    ASSERT_FALSE(HasFailure());

    // Written, flushed to disk, and the daemon killed at once: the file is
    // still being written to, so no commit has taken it yet.
    const std::string bytes = noise(200'000, 7);
    const fs::path file = a / "draft.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fsync(fd), 0);
    desk.kill();
    ::close(fd);
    EXPECT_FALSE(names(laptop, "").contains("draft.bin")) << "saved before the kill";

    ASSERT_EQ(desk.start(), "");
    // The run starts with no mount; the request mounts the saved folder,
    // over what the killed run left.
    table::MountArgs again;
    auto mounted = desk.ask<table::PathReply>(again);
    ASSERT_TRUE(mounted) << mounted.error();
    EXPECT_EQ(mounted->path, a.string());
    EXPECT_TRUE(eventually([&] { return names(desk, "").contains("draft.bin"); }))
        << ::testing::PrintToString(names(desk, ""));
    EXPECT_TRUE(eventually([&] { return names(laptop, "").contains("draft.bin"); }));
    EXPECT_EQ(hash_of(read_text(a / "draft.bin")), hash_of(bytes));
    EXPECT_EQ(entries(a).count("draft (recovered).bin"), 0u);
}

// Closed without an fsync and the daemon killed at once: what the kernel
// took is back after the restart, under the name and with the mode it had
// last, whether a commit saved it first or its journal line brings it back.
TEST_F(JourneyMount, ClosedFilesSurviveAKilledDaemonWithoutAnFsync) {
    fs::path a;
    auto& desk = mounted_alone(a);
    ASSERT_FALSE(HasFailure());
    const std::string bytes = noise(50'000, 3);
    write_file(a / "notes.txt", bytes);
    ASSERT_EQ(::chmod((a / "notes.txt").c_str(), 0600), 0);
    write_file(a / "empty", "");
    write_file(a / "draft.tmp", "renamed after its close");
    fs::rename(a / "draft.tmp", a / "final.txt");
    desk.kill();

    ASSERT_EQ(desk.start(), "");
    table::MountArgs again;
    auto mounted = desk.ask<table::PathReply>(again);
    ASSERT_TRUE(mounted) << mounted.error();
    const std::set<std::string> want{"empty", "final.txt", "notes.txt"};
    EXPECT_TRUE(eventually([&] { return entries(a) == want; })) << ::testing::PrintToString(entries(a));
    EXPECT_EQ(hash_of(read_text(a / "notes.txt")), hash_of(bytes));
    EXPECT_EQ(read_text(a / "final.txt"), "renamed after its close");
    EXPECT_EQ(read_text(a / "empty"), "");
    struct stat st {};
    ASSERT_EQ(::stat((a / "notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A run started from the command line does not mount by itself, but the
// dead mount a killed run left on the folder answers every program
// ENOTCONN until it goes: the start clears it.
TEST_F(JourneyMount, AMountAKilledRunLeftIsClearedAtTheNextStart) {
    fs::path a;
    auto& desk = mounted_alone(a);
    ASSERT_FALSE(HasFailure());
    write_file(a / "kept.txt", "kept");
    desk.kill();
    // statfs asks the connection; a stat may be answered from the kernel's
    // cached attributes.
    struct statfs gone {};
    ASSERT_NE(::statfs(a.c_str(), &gone), 0);
    ASSERT_EQ(errno, ENOTCONN) << "the killed run leaves a dead mount";
    struct stat st {};

    ASSERT_EQ(desk.start(), "");
    const auto ordinary = [&] { return !is_mounted(a) && ::stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode); };
    EXPECT_TRUE(eventually(ordinary, 2s)) << "an ordinary folder again within 2 s of the start";
    auto s = desk.ask<table::StatusReply>(table::StatusArgs{});
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->mounted) << "clearing is not mounting";
}

TEST_F(JourneyMount, AnIgnoreFileKeepsAFileOnItsDevice) {
    auto [desk, laptop] = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    const fs::path a = mount(desk), b = mount(laptop);
    ASSERT_FALSE(HasFailure());

    write_file(a / ".velkaronignore", "secret.txt\n");
    write_file(a / "secret.txt", "only here");
    write_file(a / "public.txt", "everywhere");
    EXPECT_TRUE(eventually([&] { return read_text(b / "public.txt") == "everywhere"; }));
    EXPECT_TRUE(eventually([&] { return names(laptop, "").contains(".velkaronignore"); }));
    EXPECT_FALSE(names(laptop, "").contains("secret.txt"));
    EXPECT_FALSE(entries(b).contains("secret.txt"));
    EXPECT_FALSE(names(desk, "").contains("secret.txt")) << "the desk keeps it out of its files space too";
    EXPECT_EQ(read_text(a / "secret.txt"), "only here");
}

TEST_F(JourneyMount, WritesOnBothSidesOfACutLinkShowBothVersions) {
    const int lan = lab.lan();
    auto& desk = device("desk", lan);
    auto& laptop = device("laptop", lan);
    ASSERT_FALSE(HasFailure());
    one_person({&desk, &laptop});
    ASSERT_FALSE(HasFailure());
    const fs::path a = mount(desk), b = mount(laptop);
    ASSERT_FALSE(HasFailure());

    write_file(a / "plan.txt", "the first plan");
    ASSERT_TRUE(eventually([&] { return read_text(b / "plan.txt") == "the first plan"; }));

    ASSERT_TRUE(lab.cut(host_of(laptop), lan));
    write_file(a / "plan.txt", "the desk's plan");
    write_file(b / "plan.txt", "the laptop's plan");
    // Both saved on their own side before the link heals.
    EXPECT_TRUE(eventually([&] { return names(desk, "").contains("plan.txt"); }));
    table::FlushArgs flush;
    EXPECT_TRUE(desk.ask<table::FlushReply>(flush));
    EXPECT_TRUE(laptop.ask<table::FlushReply>(flush));
    ASSERT_TRUE(lab.heal(host_of(laptop), lan));

    // The winner under its name, the other version beside it as a
    // conflict copy, the same on both devices.
    const std::set<std::string> versions{"the desk's plan", "the laptop's plan"};
    const auto shown = [&](const fs::path& root) {
        std::set<std::string> out;
        for (const auto& name : entries(root)) {
            if (name == "plan.txt" || name.starts_with("plan (conflict, ")) out.insert(read_text(root / name));
        }
        return out;
    };
    EXPECT_TRUE(eventually([&] { return shown(a) == versions && shown(b) == versions; }))
        << ::testing::PrintToString(entries(a)) << " / " << ::testing::PrintToString(entries(b));
    EXPECT_TRUE(eventually([&] { return entries(a) == entries(b); }))
        << ::testing::PrintToString(entries(a)) << " / " << ::testing::PrintToString(entries(b));
    EXPECT_EQ(read_text(a / "plan.txt"), read_text(b / "plan.txt"));
}

// What was written through the folder stays in the kernel's page cache, and
// keeps its time, after a stat, its save and the commit after that folds the
// space back in: reading it again needs no round trip.
TEST_F(JourneyMount, AWrittenFileKeepsItsPagesAndTimeThroughItsSave) {
    fs::path a;
    auto& desk = mounted_alone(a);
    ASSERT_FALSE(HasFailure());
    const std::string bytes = noise(4 << 20, 11);  // whole pages: a partial last one is not kept
    write_file(a / "data.bin", bytes);
    // Dropping a file's cache (an invalidation, an open without keep_cache) drops every page;
    // the kernel's reclaim, on a machine short of memory, may take a few on its own.
    const double kept = 0.99;
    struct stat written {};
    ASSERT_EQ(::stat((a / "data.bin").c_str(), &written), 0);
    EXPECT_GE(cached_share(a / "data.bin"), kept) << "after a stat";
    ASSERT_TRUE(desk.ask<table::FlushReply>(table::FlushArgs{}));
    // A second save folds the first one's entry back into the tree.
    write_file(a / "other.txt", "more");
    ASSERT_TRUE(desk.ask<table::FlushReply>(table::FlushArgs{}));
    struct stat saved {};
    ASSERT_EQ(::stat((a / "data.bin").c_str(), &saved), 0);
    EXPECT_GE(cached_share(a / "data.bin"), kept) << "after the save";
    EXPECT_EQ(saved.st_mtim.tv_sec, written.st_mtim.tv_sec);
    EXPECT_EQ(saved.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
    EXPECT_EQ(hash_of(read_text(a / "data.bin")), hash_of(bytes));
}

// Set-user-ID and set-group-ID bits go or stay as a plain folder of this
// system has them go or stay: after a write, a truncation, an open that
// truncates and a change of owner (also one that names no new owner), by a
// program that may keep them and by one that may not; as shown at once,
// and as saved and shown by the next mount.
TEST_F(JourneyMount, SetIdBitsGoOrStayAsInAPlainFolder) {
    fs::path a;
    auto& desk = mounted_alone(a);
    ASSERT_FALSE(HasFailure());
    const fs::path plain = lab.scratch() / "plain";
    fs::create_directories(plain);

    using Step = bool (*)(const char*);
    const std::vector<std::pair<std::string, Step>> steps{
        {"write",
         [](const char* p) {
             const int fd = ::open(p, O_WRONLY | O_APPEND);
             const bool ok = fd >= 0 && ::write(fd, "x", 1) == 1;
             return ::close(fd) == 0 && ok;
         }},
        {"truncate", [](const char* p) { return ::truncate(p, 1) == 0; }},
        {"open-truncating",
         [](const char* p) {
             const int fd = ::open(p, O_WRONLY | O_TRUNC);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"chown", [](const char* p) { return ::chown(p, ::getuid(), ::getgid()) == 0; }},
        {"chown-nobody-new", [](const char* p) { return ::chown(p, static_cast<uid_t>(-1), static_cast<gid_t>(-1)) == 0; }},
    };
    const auto mode_of = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    std::map<std::string, unsigned> want;
    for (const mode_t mode : {06755, 02755, 02745}) {
        for (const auto& [what, step] : steps) {
            for (const bool may_keep : {true, false}) {
                char name[64];
                std::snprintf(name, sizeof name, "%04o-%s-%s", static_cast<unsigned>(mode), what.c_str(),
                              may_keep ? "keeping" : "not-keeping");
                for (const fs::path& dir : {plain, a}) {
                    const fs::path p = dir / name;
                    write_file(p, "#!/bin/sh\n");
                    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
                    const std::string path = p.string();
                    const Step run = step;
                    const bool done = may_keep ? run(path.c_str()) : without_fsetid([&] { return run(path.c_str()); });
                    ASSERT_TRUE(done) << p;
                }
                want[name] = mode_of(plain / name);
                EXPECT_EQ(mode_of(a / name), want[name]) << name << ", as shown at once";
            }
        }
    }
    // The plain folder did drop some and keep others.
    EXPECT_EQ(want["6755-chown-keeping"], 0755u);
    EXPECT_EQ(want["6755-write-keeping"], 06755u);
    EXPECT_EQ(want["6755-write-not-keeping"], 0755u);

    ASSERT_TRUE(desk.ask<table::FlushReply>(table::FlushArgs{}));
    ASSERT_TRUE(desk.ask<table::Done>(table::UnmountArgs{}));
    ASSERT_FALSE(is_mounted(a));
    mount(desk, a);
    ASSERT_TRUE(is_mounted(a));
    for (const auto& [name, mode] : want) EXPECT_EQ(mode_of(a / name), mode) << name << ", as saved";
}

TEST_F(JourneyMount, RealProgramsFindTheirFilesWholeBeforeAndAfterAKill) {
    for (const char* program : {"tar", "diff", "git", "rsync", "sqlite3", "fio"}) {
        if (shell(std::string("command -v ") + program).first != 0) {
            GTEST_SKIP() << program << " is not installed here (scripts/deps.sh installs it), so the programs are not tried.";
        }
    }
    auto [desk, laptop] = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    const fs::path a = mount(desk), b = mount(laptop);
    ASSERT_FALSE(HasFailure());
    const fs::path source = lab.scratch() / "project";
    make_tree(source);
    const fs::path archive = lab.scratch() / "project.tar";
    ASSERT_EQ(shell("tar -cf " + quoted(archive) + " -C " + quoted(lab.scratch()) + " project").first, 0);
    const auto restart = [&] {
        desk.kill();
        start_and_mount(desk, a);
    };

    // First the programs that write their files in place, and a kill as
    // soon as they are done, before anything is saved: every file closed in
    // the folder is journaled, so each comes back whole (tar's link is
    // tried by the kill test below, not here).
    const fs::path first = a / "first";
    fs::create_directories(first);
    auto [untar, untar_out] = shell("tar -xf " + quoted(archive) + " -C " + quoted(first));
    ASSERT_EQ(untar, 0) << untar_out;
    const fs::path db = a / "notes.db";
    auto [made, made_out] = shell(
        "sqlite3 " + quoted(db) +
        " \"create table notes(id integer primary key, body text); "
        "with recursive n(k) as (select 1 union all select k + 1 from n where k < 2000) "
        "insert into notes(body) select hex(randomblob(200)) from n; "
        "delete from notes where id % 3 = 0; create index by_body on notes(body);\"");
    ASSERT_EQ(made, 0) << made_out;
    const std::string fio = "fio --name=blocks --filename=" + quoted(a / "fio.bin") +
                            " --size=16M --bs=64k --rw=randwrite --ioengine=psync --fallocate=none --verify=crc32c"
                            " --randseed=7 --verify_state_save=0 --output-format=terse ";
    auto [wrote, wrote_out] = shell(fio + "--do_verify=1");
    ASSERT_EQ(wrote, 0) << wrote_out;
    const auto check_files = [&](const char* when) {
        SCOPED_TRACE(when);
        auto [diff, diff_out] =
            shell("diff -r --no-dereference -x link-to-big " + quoted(source) + " " + quoted(first / "project"));
        EXPECT_EQ(diff, 0) << diff_out;
        auto [whole, whole_out] = shell("sqlite3 " + quoted(db) + " 'pragma integrity_check; select count(*) from notes;'");
        EXPECT_EQ(whole, 0);
        EXPECT_EQ(whole_out, "ok\n1334\n");
        auto [verified, verified_out] = shell(fio + "--verify_only");
        EXPECT_EQ(verified, 0) << verified_out;
    };
    check_files("before a kill with nothing saved");
    restart();
    if (HasFatalFailure()) return;
    check_files("after a kill with nothing saved");

    // Then the programs that rename what they wrote, and a folder with a
    // link: saved (`flush`) before the kill, so that what a save leaves is
    // tried here; the kill test below tries them unsaved.
    auto [again_untar, again_untar_out] = shell("tar -xf " + quoted(archive) + " -C " + quoted(a));
    ASSERT_EQ(again_untar, 0) << again_untar_out;
    const fs::path repo = a / "repo";
    const std::string git = "git -C " + quoted(repo) + " -c user.name=Ada -c user.email=ada@example.invalid ";
    for (const std::string& step : {"git init -q " + quoted(repo), "cp -r " + quoted(source / "src") + " " + quoted(repo),
                                   git + "add -A", git + "commit -q -m first", git + "mv src moved",
                                   git + "commit -q -m second", git + "gc -q"}) {
        auto [status, out] = shell(step);
        ASSERT_EQ(status, 0) << step << ": " << out;
    }
    auto [synced, synced_out] = shell("rsync -a " + quoted(source) + "/ " + quoted(a / "mirror") + "/");
    ASSERT_EQ(synced, 0) << synced_out;
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        check_files(when);
        auto [diff, diff_out] = shell("diff -r --no-dereference " + quoted(source) + " " + quoted(a / "project"));
        EXPECT_EQ(diff, 0) << diff_out;
        auto [fsck, fsck_out] = shell(git + "fsck --full --strict");
        EXPECT_EQ(fsck, 0) << fsck_out;
        auto [log, log_out] = shell(git + "log --format=%s");
        EXPECT_EQ(log_out, "second\nfirst\n");
        auto [again, again_out] = shell("rsync -a --stats " + quoted(source) + "/ " + quoted(a / "mirror") + "/");
        EXPECT_EQ(again, 0) << again_out;
        EXPECT_NE(again_out.find("Number of regular files transferred: 0"), std::string::npos) << again_out;
    };
    check("before a kill after a save");
    ASSERT_TRUE(desk.ask<table::FlushReply>(table::FlushArgs{}));
    restart();
    if (HasFatalFailure()) return;
    check("after a kill after a save");
    table::FlushArgs flush;
    EXPECT_TRUE(desk.ask<table::FlushReply>(flush));
    EXPECT_TRUE(eventually([&] { return shell("diff -r --no-dereference " + quoted(source) + " " + quoted(b / "project")).first == 0; }))
        << "the laptop's folder holds the unpacked tree too";

    // A program holding a file open reads the laptop's change of it once
    // the desk has it: the kernel kept the old pages, and the new version
    // drops them.
    write_file(a / "shared.txt", "the first words");
    ASSERT_TRUE(eventually([&] { return read_text(b / "shared.txt") == "the first words"; }));
    const int fd = ::open((a / "shared.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto read_open = [&] {
        char buffer[64];
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    };
    EXPECT_EQ(read_open(), "the first words");
    write_file(b / "shared.txt", "the laptop's longer words");
    const auto arrived = [&] {
        for (const auto& f : listed(desk, "")) {
            if (f.name == "shared.txt") return f.size == std::string("the laptop's longer words").size();
        }
        return false;
    };
    EXPECT_TRUE(eventually(arrived));
    EXPECT_TRUE(eventually([&] { return read_open() == "the laptop's longer words"; }, 1s))
        << "the open file still reads " << read_open();
    ::close(fd);
}

// fio writes a file past the size from which the view encodes a file
// ahead of its save, in 4 KiB blocks at random, then opens it again for
// reading and writing, drops its pages and verifies every block; after a
// save, a kill and a start it verifies them again. The file keeps the size
// it was written to throughout, as the daemon itself answers it.
TEST_F(JourneyMount, FioVerifiesAFileWrittenAtRandomBeforeAndAfterAKill) {
    if (shell("command -v fio").first != 0) {
        GTEST_SKIP() << "fio is not installed here (scripts/deps.sh installs it), so the program is not tried.";
    }
    fs::path a;
    auto& desk = mounted_alone(a);
    ASSERT_FALSE(HasFailure());
    const fs::path dir = a / "fio";
    fs::create_directories(dir);
    const std::string fio = "fio --name=verify --rw=randwrite --bs=4k --size=64m --verify=crc32c --direct=0"
                            " --ioengine=psync --randseed=11 --verify_state_save=0 --output-format=terse"
                            " --directory=" + quoted(dir) + " ";
    const auto size = [&] {
        struct statx st {};
        const fs::path file = dir / "verify.0.0";
        return ::statx(AT_FDCWD, file.c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &st) == 0
                   ? static_cast<std::int64_t>(st.stx_size)
                   : -1;
    };
    constexpr std::int64_t written = 64 << 20;
    auto [wrote, wrote_out] = shell(fio + "--do_verify=1");
    ASSERT_EQ(wrote, 0) << wrote_out;
    EXPECT_EQ(size(), written);
    ASSERT_TRUE(desk.ask<table::FlushReply>(table::FlushArgs{}));
    EXPECT_EQ(size(), written) << "once saved";
    desk.kill();
    start_and_mount(desk, a);
    if (HasFatalFailure()) return;
    EXPECT_EQ(size(), written) << "after a kill and a start";
    auto [verified, verified_out] = shell(fio + "--verify_only");
    EXPECT_EQ(verified, 0) << verified_out;
}

TEST_F(JourneyMount, NothingAProgramWasToldIsDoneIsLostToAKill) {
    for (const char* program : {"tar", "git", "rsync", "sed", "python3"}) {
        if (shell(std::string("command -v ") + program).first != 0) {
            GTEST_SKIP() << program << " is not installed here (scripts/deps.sh installs it), so the programs are not tried.";
        }
    }
    fs::path a;
    auto& desk = mounted_alone(a);
    ASSERT_FALSE(HasFailure());
    const fs::path plain = lab.scratch() / "plain";
    fs::create_directories(plain);
    const fs::path source = lab.scratch() / "project";
    make_project(source);
    const fs::path archive = lab.scratch() / "project.tar";
    ASSERT_EQ(shell("tar -cf " + quoted(archive) + " -C " + quoted(lab.scratch()) + " project").first, 0);
    const fs::path script = lab.scratch() / "programs.sh";
    const fs::path manifest = lab.scratch() / "manifest.py";
    write_file(script, PROGRAMS);
    write_file(manifest, MANIFEST);
    const auto listed_whole = [&](const fs::path& root) {
        auto [status, out] = shell("python3 " + quoted(manifest) + " " + quoted(root));
        EXPECT_EQ(status, 0) << out;
        return out;
    };
    // The lines one listing has and the other lacks, a few of each.
    const auto differences = [](const std::string& want, const std::string& got) {
        std::set<std::string> w, g;
        std::istringstream wi(want), gi(got);
        for (std::string l; std::getline(wi, l);) w.insert(l);
        for (std::string l; std::getline(gi, l);) g.insert(l);
        std::string out;
        std::size_t lacking = 0, extra = 0;
        for (const auto& l : w) {
            if (!g.contains(l) && ++lacking <= 10) out += "\n  lacks: " + l;
        }
        for (const auto& l : g) {
            if (!w.contains(l) && ++extra <= 10) out += "\n  holds: " + l;
        }
        return std::to_string(lacking) + " of " + std::to_string(w.size()) + " entries lacking, " +
               std::to_string(extra) + " others" + out;
    };

    const int rounds = kill_rounds();
    int whole = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string args = " " + std::to_string(round) + " " + quoted(archive);
        auto [ran, ran_out] = shell("bash " + quoted(script) + " " + quoted(plain) + args);
        ASSERT_EQ(ran, 0) << ran_out;
        const std::string want = listed_whole(plain);
        auto [done, done_out] = shell("bash " + quoted(script) + " " + quoted(a) + args);
        ASSERT_EQ(done, 0) << done_out;
        const std::string before = listed_whole(a);
        EXPECT_TRUE(before == want) << "before the kill: " << differences(want, before);
        std::this_thread::sleep_for(1s);
        desk.kill();
        start_and_mount(desk, a);
        if (HasFatalFailure()) return;
        const std::string after = listed_whole(a);
        const bool same = after == want;
        EXPECT_TRUE(same) << "after the kill: " << differences(want, after);
        std::cerr << "round " << round << ": " << (same ? "whole" : differences(want, after)) << "\n";
        if (same) ++whole;
        if (HasFatalFailure()) break;
    }
    std::cerr << whole << " of " << rounds << " rounds whole after a kill\n";
}

}  // namespace
