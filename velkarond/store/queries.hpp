#pragma once
// Values that the core's queries hand out, and free helpers of the core.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "space/account.hpp"
#include "space/entry.hpp"
#include "space/grant.hpp"
#include "space/space.hpp"
#include "space/succession.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

using velkaron_space::entry::SpaceOp;
using velkaron_crypto::hybrid::HybridPublicKey;

// One unwitnessed entry of a device, with its write time when it has one.
struct WorkItem {
    Id space{};
    Id entry{};
    std::optional<std::uint64_t> time;
    bool operator==(const WorkItem&) const = default;
};

// A host among the person's own devices, with the key of the device.
struct OwnHost {
    velkaron_space::grant::Grant grant;
    Id host_key{};
    bool operator==(const OwnHost&) const = default;
};

// The account's lists that the questions about one space read, read once
// under the core lock by a caller that asks them about many spaces: each
// question gives the same answer with them as it does reading the account.
struct AccountReads {
    const Holder* holder = nullptr;
    std::vector<velkaron_space::account::SpaceRecord> spaces;
    std::vector<velkaron_space::account::ContactRecord> contacts;
    std::vector<OwnHost> mailboxes;
};

// The last call of a group as noted, decoded.
struct LastCallTyped {
    std::array<std::uint8_t, 16> id{};
    std::uint64_t who = 0;
    std::string name;
    std::string how;
    std::uint64_t at = 0;
    Id space{};
    bool operator==(const LastCallTyped&) const = default;
};

// What to tell about a space that was handed on.
struct SuccessionNews {
    std::optional<std::string> message;
    std::vector<Id> ids;
    bool operator==(const SuccessionNews&) const = default;
};

// A keep entry written into a held space: the space and the encoded sealed entry.
struct WrittenKeep {
    Id space{};
    Bytes bytes;
    bool operator==(const WrittenKeep&) const = default;
};

// What keeping a device's work did: the keeps written, in order, how many
// work items they keep, and the failure that stopped it, if any (what was
// written before it stays, and is to be told to peers).
struct KeptWork {
    std::vector<WrittenKeep> written;
    std::uint64_t kept = 0;
    std::optional<Error> error;
};

// What a forgotten space's folder is renamed to before it is removed: a name
// that is not an id, so that a crash between the two steps never brings the
// space back. Load clears such leftovers.
inline constexpr std::string_view forgotten_suffix = ".forgotten";

// The open space of a held id, or null.
inline const Space* open_in(const std::map<Id, Holder>& holders, const Id& id) {
    auto it = holders.find(id);
    if (it == holders.end() || !it->second.space) return nullptr;
    return &*it->second.space;
}

// The first 4 bytes (fewer when there are fewer) as lower-case hex.
std::string short_(std::span<const std::uint8_t> bytes);
// 64 hex digits of either case as 32 bytes; none for anything else.
std::optional<Id> hex32(std::string_view text);
// BLAKE3 over the ops' encoded records, one after another, as lower-case hex.
std::string ops_hash(std::span<const SpaceOp> ops);

// Whether identity.log holds anything.
bool has_identity(const paths::Paths& paths,
                  velkaron_platform::file_ops::FileOps& ops = velkaron_platform::file_ops::system_ops());
// The op that creates a named secret node (kind 5) under the root.
SpaceOp create_secret(std::string_view name, std::span<const std::uint8_t> secret);

// The ids no other id of the list has in its causal past, in list order.
std::vector<Id> tips(const Space& space, std::span<const Id> ids);
// Holds on to a sealed entry of another space once, when it carries wraps.
void keep_foreign_in(std::vector<SealedEntry>& foreign, IdSet& seen, SealedEntry sealed);

}  // namespace velkarond::core
