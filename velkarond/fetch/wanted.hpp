#pragma once
// What this device should hold of a space: the files of its current folder
// tree, every other blob its state names, the tests that keep a file when
// the device holds files on demand, and how much of a list is still missing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "blob/reference.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/fetch/blob_nodes.hpp"
#include "velkarond/fetch/ranked_runs.hpp"
#include "velkarond/sched/saved_stats.hpp"

namespace velkarond::fetch {

// Images up to this size are fetched even on demand.
inline constexpr std::uint64_t SMALL_IMAGE = 16'777'216;
inline constexpr std::string_view NOT_SHOWN = "(not shown)";

// The unit a pass hands to `fetch_set`: files fetched from own devices and,
// when there is an owner, from that person's devices too.
struct FetchSet {
    std::optional<sched::Key32> owner;
    std::vector<File> files;
};

// Blob ids known complete and synced in the store; only ever grows.
using Completed = std::unordered_set<sched::Key32, sched::KeyHash>;

using Keep = std::function<bool(const std::string& path, const BlobRef& blob)>;
using PathTest = std::function<bool(const std::string& path)>;
using MemberTest = std::function<bool(const sched::Key32& identity)>;

// The first 4 bytes in lowercase hexadecimal.
std::string hex8(const sched::Key32& id);
// At least 11 bytes and beginning with "(not shown)".
bool is_unshown(std::string_view path);
// The media type named by the path is an image.
bool is_image(std::string_view path);
// The path is a pin or lies under one.
bool in_pins(std::string_view path, const std::vector<std::string>& pins);
// In the pins, or an image of at most 16 MiB.
bool in_pins_or_small_image(const std::string& path, const BlobRef& blob, const std::vector<std::string>& pins);

// (path, blob) of every file of the current folder tree; a file with
// several concurrent contents gives several pairs; conflict copies, links
// and inline contents give none.
std::vector<File> current_blobs(const velkaron_space::space::Space& space);
// Every blob the current state's visible nodes name, each once, in id
// order. `only`, when given, holds every node that may name one
// (BlobNodes): only those are looked at, to the same list.
std::vector<BlobRef> state_blobs(const velkaron_space::space::Space& space, const NodeSet* only = nullptr);
// The conversation's messages that have attachments, in conversation
// order; `only` as for state_blobs.
std::vector<velkaron_space::relationship::Message> attached_messages(const velkaron_space::space::Space& space,
                                                                     const NodeSet* only = nullptr);
// The files' blobs in order (repeats kept), then the state's others.
std::vector<BlobRef> current_refs(const velkaron_space::space::Space& space);

// The files kept by `keep` on demand; otherwise all of them, then every
// other blob of the state under "(not shown)/<16 hex digits>".
std::vector<File> wanted(const velkaron_space::space::Space& space, const std::vector<File>& files, bool on_demand,
                         const Keep& keep, const NodeSet* only = nullptr);
// A contact's shared folder: the files of its tree and its messages'
// attachments under `prefix`, then as `wanted` keeps them.
std::vector<File> wanted_of_contact(const velkaron_space::space::Space& space, const std::string& prefix,
                                    bool on_demand, const Keep& keep, const NodeSet* only = nullptr);

struct GroupFile {
    std::optional<sched::Key32> source;
    std::string path;
    BlobRef blob;
    bool operator==(const GroupFile&) const = default;
};
// A group's attachments (each asked of its author when a member, else of
// the first member present), and, unless on demand, the state's other
// blobs under "(not shown)". The own messages give nothing.
std::vector<GroupFile> wanted_of_group(const velkaron_space::space::Space& group, const std::string& folder,
                                       const std::optional<sched::Key32>& own, const MemberTest& member,
                                       bool on_demand, const PathTest& pins, const NodeSet* only = nullptr);

// Keeps only the first file of each blob across the sets, in order.
void drop_repeats(std::vector<FetchSet>& sets);
// The saturating sum of the sizes of the files not yet complete.
std::uint64_t bytes_of(const std::vector<FetchSet>& sets, const Completed& completed);
// The saturating sum of the sizes of every file.
std::uint64_t bytes_wanted(const std::vector<FetchSet>& sets);

}  // namespace velkarond::fetch
