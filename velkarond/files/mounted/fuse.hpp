#pragma once
// The mount facility on the kernel's FUSE interface: the files space shown
// as an ordinary folder, driven by the mounted view's tree, journal and
// committer. The loop runs on threads of its own, never on the runtime's.
// A build without the FUSE library keeps only the checks below, and the hub
// falls back to `fs::none`.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velkarond/hub/daemon.hpp"

namespace velkarond::fs::tree {
class Tree;
}  // namespace velkarond::fs::tree

namespace velkarond::fs::fuse {

// Whether this build has the FUSE library at all.
bool built();

// Success when folders can be mounted here: the build has FUSE, /dev/fuse
// opens, and this process is root or has fusermount3 on its search path.
// Else the reason, as the system gave it.
std::expected<void, std::string> usable();

// 0 when the name may be given to an item of the view, else the error
// number the callback answers: a name that is empty, "." or "..", or holds
// '/' or NUL is EINVAL, one longer than 255 bytes ENAMETOOLONG, one that is
// not UTF-8 EILSEQ.
int check_name(std::string_view name);

// A start's reading of the journal of flushed files into the tree built
// from the space: each file flushed but not saved when the last run ended
// comes back, into the inode of the node its line names when the space
// holds it, else under its path (beside a file that took the name).
// Staging files no line names are deleted.
void read_back(tree::Tree& t);

// Whether a mount may use the folder, with nothing made: an existing
// folder (its files are left alone), or a path whose nearest existing
// ancestor is a folder this process may write. A regular file, or a path
// that cannot be made a folder, is refused with a sentence.
std::expected<void, Error> check_folder(const std::filesystem::path& folder);
// The checked folder made, with its parents, when it is not there.
std::expected<void, Error> prepare_folder(const std::filesystem::path& folder);

// Unmounts what an earlier run of this program left mounted at the folder
// (a mount of this view whose connection is gone). A live mount of someone
// else is left and refused.
std::expected<void, Error> clear_stale(const std::filesystem::path& folder);
// Unmounts only a dead mount of this view at the folder, leaving any other
// mount there alone; whether it cleared one. It does not mount: a run that
// will not mount still leaves an ordinary folder, not one that answers every
// program "Transport endpoint is not connected".
std::expected<bool, Error> clear_dead(const std::filesystem::path& folder);

// Mounts the files space at the folder: the tree built from the space and
// the local folder, the journal read back, the committer started. The
// handle's release unmounts.
std::expected<daemon::Mounted, Error> mount(const std::filesystem::path& point, std::shared_ptr<daemon::Daemon> hub,
                                            const std::array<std::uint8_t, 32>& files_id);

}  // namespace velkarond::fs::fuse
