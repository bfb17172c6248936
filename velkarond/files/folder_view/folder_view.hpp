#pragma once
// The single folder view: the own files space, one shared folder per
// contact (under the contact's category) and one per group (under
// "Groups"), addressed as one tree of text paths. Nothing is cached: every
// call builds its places from the core state.

#include <cstdint>
#include <expected>
#include <functional>
#include <system_error>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "blob/convergent.hpp"
#include "blob/reader.hpp"
#include "blob/store.hpp"
#include "interface/table/files.hpp"
#include "space/account.hpp"
#include "space/files.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::cleanup {
class Naming;
}  // namespace velkarond::cleanup

namespace velkarond::daemon {
class Daemon;
}
namespace velkarond::core {
struct Core;
class Holder;
}  // namespace velkarond::core

namespace velkarond::onefolder {

using Id32 = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;
using velkaron_space::files::Content;
using velkaron_space::files::Kinds;
using Hub = daemon::Daemon;
template <class T>
using Result = std::expected<T, Error>;

// ---- places and paths ----

struct Whose {
    struct Group {
        std::string name;  // as stored, not cleaned
    };
    std::variant<velkaron_space::account::ContactRecord, Group> v;

    const velkaron_space::account::ContactRecord* contact() const {
        return std::get_if<velkaron_space::account::ContactRecord>(&v);
    }
    const Group* group() const { return std::get_if<Group>(&v); }
};

// One shared folder as the view shows it.
struct Shown {
    std::string category;
    std::string name;
    Whose whose;
    Id32 space{};

    std::string path() const { return category + "/" + name; }
    // The contact's short id; none for a group.
    std::optional<std::array<std::uint8_t, 8>> who_id() const;
    // That short id as 16 hex digits.
    std::optional<std::string> who() const;
};

struct Place {
    struct Mine {};
    struct Category {
        std::string text;
    };
    struct Shared {
        Shown shown;
    };
    std::variant<Mine, Category, Shared> v;

    bool mine() const { return std::holds_alternative<Mine>(v); }
    const Category* category() const { return std::get_if<Category>(&v); }
    const Shown* shared() const {
        auto* s = std::get_if<Shared>(&v);
        return s ? &s->shown : nullptr;
    }
};

namespace kind = velkaron_space::files::code;

struct At {
    Place place;
    Id32 space{};
    NodeId node{};
    std::optional<Id32> value;  // a conflict copy: the entry that set its content
    std::uint8_t kind = kind::FOLDER;

    bool is_folder() const { return kind == kind::FOLDER && !value; }
    bool is_root() const { return node == NodeId{}; }
};

// Who is asked for missing pieces beside the own devices.
struct Source {
    struct Own {};
    struct Contact {
        Id32 person{};
    };
    struct Group {
        Id32 space{};
    };
    std::variant<Own, Contact, Group> v;

    static Source of(const Place& place);
};

// The path split at "/", empty pieces dropped.
std::vector<std::string> parts(std::string_view path);
// (parent path, last name).
Result<std::pair<std::string, std::string>> split_last(std::string_view path);
// A folder name made of a display text.
std::string folder_name(std::string_view text);
// The first "stem (n)extension" for n = 2, 3, ... that is not taken.
std::string numbered(std::string_view name, const std::unordered_set<std::string>& taken);

std::vector<Shown> relationships(Hub& hub);
std::vector<std::string> categories(const std::vector<Shown>& shown);
// The own top level as shown: (shown name, entry).
std::vector<std::pair<std::string, velkaron_space::files::DirEntry>> root_entries(
    const velkaron_space::files::Files& view, const std::vector<std::string>& categories);
struct Reached {
    NodeId node{};
    std::optional<Id32> value;
    std::uint8_t kind = kind::FOLDER;
};
std::optional<Reached> walk(const velkaron_space::files::Files& view, const NodeId& start,
                            std::span<const std::string> components);

Result<At> resolve(Hub& hub, std::string_view path);
// A place that can hold files: own files or a shared folder, at a folder.
Result<At> folder(Hub& hub, std::string_view path);
Result<void> not_a_category(Hub& hub, const At& parent, std::string_view name);
// The held and open space.
Result<const core::Holder*> open(const core::Core& core, const Id32& space);
Result<Kinds> kinds(Hub& hub, const Id32& space);
Result<velkaron_blob::convergent::ConvergenceSecret> secret(Hub& hub, const Id32& space);
bool within(Hub& hub, const Id32& space, const NodeId& ancestor, const NodeId& node);
std::string dst_path_hint(const Shown* shown);

// The files view of a held space, devices named as the account names them.
velkaron_space::files::Files view_of(const core::Core& core, const core::Holder& holder);

// ---- listing ----

struct Listing {
    std::vector<velkaron_interface::table::File> files;
    std::string path;
    velkaron_interface::table::Place place;
};
Result<Listing> list(Hub& hub, std::string_view path);

// ---- changes ----

Result<std::string> mkdir(Hub& hub, std::string_view path);
Result<std::string> remove(Hub& hub, std::string_view path);
asio::awaitable<Result<std::string>> write(std::shared_ptr<Hub> hub, std::string local, std::string path);
asio::awaitable<Result<std::string>> put(std::shared_ptr<Hub> hub, std::string local, std::string to);
Result<void> rename_shared(Hub& hub, const Shown& source, std::string_view category, std::string_view name);
Result<std::vector<NodeId>> write_creating(Hub& hub, const Id32& space,
                                           std::vector<velkaron_space::files::SpaceOp> ops);

// ---- contents and trees ----

// A byte source: bytes read into the buffer, 0 at the end.
using ByteSource = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
inline constexpr std::size_t INLINE_LIMIT = 1024;

// Below 1024 bytes kept inline unless a blob is forced; at most 1024 bytes
// are ever held, and a source that gives more goes on into a blob.
Result<Content> encode(const ByteSource& source, std::uint64_t expected,
                       const velkaron_blob::convergent::ConvergenceSecret& secret,
                       velkaron_blob::store::ObjectStore& store, bool force_blob);
// Opens a regular file for reading (no waiting on a FIFO) and encodes it.
Result<Content> encode_file(const std::string& path,
                            const velkaron_blob::convergent::ConvergenceSecret& secret,
                            velkaron_blob::store::ObjectStore& store);

struct LocalItem {
    enum class Type : std::uint8_t { Folder, File, Link };
    Type type = Type::File;
    std::string name;
    std::vector<LocalItem> children;
    std::string path;  // a file's local path
    std::uint32_t mode = 420;
    std::optional<std::uint64_t> mtime;
    std::string target;
};
Result<LocalItem> read_local(const std::string& path, std::string name);

struct Item {
    enum class Type : std::uint8_t { Folder, File, Link };
    Type type = Type::File;
    std::string name;
    std::vector<Item> children;
    std::optional<Content> content;
    std::uint32_t mode = 420;
    std::optional<std::uint64_t> mtime;
    std::string target;
};

inline constexpr std::string_view NOT_FETCHED =
    "part of it could not be fetched; try again when a device that has it is on";

// A blob as a byte stream whose missing pieces are fetched.
class Reading {
  public:
    Reading(velkaron_blob::store::ObjectStore& store, std::unique_ptr<velkaron_blob::reader::Fetch> fetch,
            velkaron_blob::reference::BlobRef blob);
    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    std::uint64_t size() const { return size_; }

  private:
    std::unique_ptr<velkaron_blob::reader::Fetch> fetch_;
    velkaron_blob::reader::BlobReader reader_;
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
};
// The fetch source of `whose`, holding only a weak handle on the hub.
std::unique_ptr<velkaron_blob::reader::Fetch> fetcher_for(const std::shared_ptr<Hub>& hub, const Source& whose);

// Runs on the blocking pool.
Result<Content> transfer(const std::shared_ptr<Hub>& hub, const Content& content, const Source& whose,
                         const velkaron_blob::convergent::ConvergenceSecret& target, bool force_blob);
std::optional<Item> read_tree(const velkaron_space::files::Files& view, const NodeId& node,
                              const std::optional<Id32>& value, std::string name);
struct Copying {
    const velkaron_blob::convergent::ConvergenceSecret* secret = nullptr;
    Source whose;
    bool same_space = true;
};
// Runs on the blocking pool when it copies.
Result<void> write_tree(const std::shared_ptr<Hub>& hub, const Id32& space, const NodeId& parent,
                        std::vector<Item> items, const Copying* copying = nullptr);
// Tests only: run by `write` after its objects are stored and before the
// entry naming them is written.
extern std::function<void()> written_unnamed;
// Tests only: run by `share` on the blocking pool after an attachment is
// stored and before the message naming it is written.
extern std::function<void()> shared_unnamed;

// `held`, where the caller has one, is its own hold on the clean-up's naming
// lock, which the copy keeps instead of taking a second: a pass due by then
// would hold off the second hold while it waits for the first to end.
asio::awaitable<Result<void>> copy_into(std::shared_ptr<Hub> hub, At source, std::string name, At destination,
                                        std::shared_ptr<cleanup::Naming> held = {});
asio::awaitable<Result<std::pair<std::string, std::uint64_t>>> save(std::shared_ptr<Hub> hub, std::string path,
                                                                     std::string to,
                                                                     std::optional<std::uint64_t> version);

// ---- moving, copying, sharing ----

asio::awaitable<Result<std::string>> move_to(std::shared_ptr<Hub> hub, std::string from, std::string to);
asio::awaitable<Result<std::string>> copy(std::shared_ptr<Hub> hub, std::string from, std::string to);
struct Shared {
    bool message = false;
    std::string path;
};
asio::awaitable<Result<Shared>> share(std::shared_ptr<Hub> hub, std::optional<std::string> who,
                                      std::optional<std::string> group, std::vector<std::string> paths,
                                      std::optional<std::string> text);

// The refusal of what needs the groups' own operations.
inline constexpr std::string_view NOT_WITH_GROUP_YET =
    "this version cannot do that with a group yet. Nothing was changed.";

}  // namespace velkarond::onefolder
