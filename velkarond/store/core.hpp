#pragma once
// The daemon's core state: this device's identity, every held space and
// the identity logs of other people, reached only under the hub's core lock.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "velkarond/hub/keys.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/identity.hpp"
#include "velkarond/store/other_log.hpp"

namespace velkarond::core {

struct Core {
    using FileOps = velkaron_platform::file_ops::FileOps;

    paths::Paths paths;
    std::shared_ptr<const keys::Keys> keys;
    std::optional<Identity> identity;
    std::map<Id, Holder> holders;
    // Entries of the identity this device is joining, kept until it can be installed.
    std::vector<Bytes> joining_entries;
    std::map<Id, OtherLog> others;
    // Entries of people whose log cannot start before its genesis arrives.
    std::map<Id, std::vector<Bytes>> stashed;
    // The own log's state first, then the others' in ascending identity id.
    std::vector<IdentityRef> states;
    std::set<Id> synced;
    FileOps* ops = &velkaron_platform::file_ops::system_ops();

    // The own identity from identity.log's records in file order.
    static Result<Identity> build_identity(applog::Opened opened,
                                           const velkaron_identity::log::DeviceKeys& device);
    // The held space, opened from its folder when it is not held yet.
    Result<Holder*> open_space(const Id& space_id);
    // Changes whenever a held space is re-judged or its state files change.
    std::uint64_t state_version() const;
    // The set label of the own identity log; none without an identity.
    std::optional<Id> identity_label() const;
};

}  // namespace velkarond::core
