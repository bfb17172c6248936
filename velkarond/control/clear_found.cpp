/*
 * Takes stock of a data directory by listing and stat alone, changing nothing in it. The function
 * found builds the report from count, which walks a tree, and exists, which looks at one path, and
 * all of them go through the FileOps passed in. Failed reads lower the numbers instead of ending
 * the report.
 */
#include "velkarond/control/clear_found.hpp"

#include <array>
#include <string_view>

namespace velkarond::clear {

namespace fops = velkaron_platform::file_ops;

namespace {

constexpr std::array<std::string_view, 8> DIRECTORIES = {
    "spaces", "blobs", "staging", "others", "mailbox", "recovery-helper", "personas", "pictures"};
// The size must match the list. A larger one would leave an empty name at the end, and the data
// directory joined with that is the directory itself, so `other` would always be true.
constexpr std::array<std::string_view, 13> FILES = {
    "link.json",   "guarding.json", "recovering.json", "recovered.json", "seen-policies.json",
    "in-use.json", "peers.json",    "copies.json",     "old-versions.json", "outside.json",
    "old-software", "control.sock", "bluetooth.sock"};

Counted add(Counted a, Counted b) { return {a.files + b.files, a.bytes + b.bytes}; }

}  // namespace

Counted count(const fs::path& dir, FileOps& ops) {
    Counted out;
    auto listed = ops.list(dir);
    if (!listed) return out;
    // Directories are entered but not counted themselves: a file of 10 bytes beside a subdirectory
    // with one of 5 gives 2 files and 15 bytes.
    for (const fops::DirEntry& item : *listed) {
        if (item.metadata.type == fops::FileType::Directory) {
            out = add(out, count(dir / item.name, ops));
        } else {
            out.files += 1;
            out.bytes += item.metadata.size;
        }
    }
    return out;
}

bool exists(const fs::path& path, FileOps& ops) { return ops.stat(path, false).has_value(); }

velkaron_interface::table::DataHeld found(const fs::path& data_dir, FileOps& ops) {
    velkaron_interface::table::DataHeld out;
    auto spaces = ops.list(data_dir / "spaces");
    // Counts the entries directly in the directory, whatever their type, without entering them.
    out.spaces = spaces ? spaces->size() : 0;
    const Counted local = add(count(data_dir / "local", ops), count(data_dir / "local-shared", ops));
    out.local = local.files;
    out.local_bytes = local.bytes;
    out.identity = exists(data_dir / "device.key", ops) || exists(data_dir / "identity.log", ops);
    const Counted objects = count(data_dir / "blobs" / "objects", ops);
    out.objects = objects.files;
    out.bytes = objects.bytes;
    const Counted staging = count(data_dir / "staging", ops);
    out.unsaved = staging.files;
    out.unsaved_bytes = staging.bytes;
    // The loops stop at the first hit. A directory counts by existing, so an empty "spaces" gives
    // 0 spaces but still sets `other`.
    out.other = exists(data_dir / "format", ops);
    for (std::size_t i = 0; !out.other && i < FILES.size(); ++i) out.other = exists(data_dir / FILES[i], ops);
    for (std::size_t i = 0; !out.other && i < DIRECTORIES.size(); ++i)
        out.other = exists(data_dir / DIRECTORIES[i], ops);
    return out;
}

}  // namespace velkarond::clear
