#pragma once
// The file system a power cut is judged against: each file's bytes and each
// folder's names both as the process sees them and as the disk holds them
// (what an fsync answered for), with the writes in between kept in order.
// Built by replaying recorded calls, so two replays of one record agree.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkaron_platform::crash {

using Path = std::filesystem::path;
using Bytes = std::vector<std::uint8_t>;
using Inode = std::uint64_t;
// The recorded folder itself, which is taken to exist on the disk.
inline constexpr Inode ROOT = 0;

// The calls counted, recorded and open to injected failures.
enum class Call : std::uint8_t { Open, Write, Fsync, Rename, Link, Unlink, Mkdir, Rmdir, Truncate, Close };
std::string_view name_of(Call call);

// One call as recorded; paths relative to the recorded folder.
struct Event {
    Call call = Call::Open;
    bool ok = true;
    int error = 0;
    // Open (made or found), Rename and Link (from), Unlink, Mkdir, Rmdir.
    Path path;
    // Rename and Link: the new name.
    Path to;
    // Write, Truncate, Fsync: the file or folder.
    Inode inode = ROOT;
    // Open: a new file was made.
    bool created = false;
    // Open: something made behind the seam (or there before the record
    // began), taken as on the disk already with `bytes`.
    bool adopted = false;
    // Open: a file moved in from outside the root, its `bytes` on the disk
    // already and its name not yet.
    bool moved_in = false;
    // Fsync of a folder's names; Open adopted: a folder.
    bool directory = false;
    // Fsync of the whole file system.
    bool whole = false;
    // Write: where; Truncate: the new length.
    std::uint64_t offset = 0;
    Bytes bytes;
    // Fsync: the file's writes numbered below this are what it covered
    // (later ones ran beside it).
    std::uint64_t upto = 0;
};

struct Mutation {
    std::uint64_t seq = 0;
    bool truncate = false;
    std::uint64_t offset = 0;
    std::shared_ptr<const Bytes> bytes;
};

struct Node {
    bool dir = false;
    std::shared_ptr<const Bytes> durable = std::make_shared<const Bytes>();
    // Writes not on the disk yet, oldest first.
    std::vector<Mutation> pending;
    std::uint64_t next_seq = 0;
    // The length the process sees.
    std::uint64_t size = 0;
    std::map<std::string, Inode> entries, durable_entries;
};

class Model {
  public:
    Model();
    // A failed call changes nothing, but for a failed fsync of a file: as on
    // Linux, the writes it covered are marked clean without reaching the
    // disk, so a later fsync answers success without them.
    void apply(const Event& event);
    std::optional<Inode> find(const Path& relative) const;
    const Node& node(Inode inode) const { return nodes_.at(inode); }
    std::size_t nodes() const { return nodes_.size(); }

  private:
    Node* parent_of(const Path& relative);
    Inode make(bool dir);

    std::vector<Node> nodes_;
};

// `base` with the writes applied in order, stopping once `budget` bytes of
// them are written (the last one cut short there).
Bytes applied(const Bytes& base, std::span<const Mutation> writes, std::uint64_t budget = UINT64_MAX);

}  // namespace velkaron_platform::crash
