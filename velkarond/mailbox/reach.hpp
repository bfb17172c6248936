#pragma once
// The write side of this person's reach records: which hosts, under which
// tokens, envelopes can be left for it in a shared space.

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "space/relationship.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/store/shared.hpp"

namespace velkarond::core {
struct Core;
}
namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

using velkaron_space::relationship::Reach;

// One entry per usable host, in host order; the copies whose token this
// call made, to take back when the record is not written.
struct Given {
    std::vector<Reach> entries;
    std::vector<Reach> fresh;
};

// What one space's reach decision rested on, read under the core lock.
struct Decided {
    core::Telling telling;
    std::vector<std::string> set;

    static Decided now(const core::Core& core, const Id32& space);
    // The guard of the conditional write: nothing the decision read changed.
    bool still(const core::Core& core, const Id32& space) const;
};

// The three answers recorded in the account space.
struct SayNo {
    Id32 space{};
    std::string name;
};
struct NotThisHost {
    std::vector<Id32> spaces;
    std::string name;
    Id32 host{};
};
struct SayYes {
    std::vector<Id32> spaces;
    std::vector<Id32> hosts;
};
using Answer = std::variant<SayNo, NotThisHost, SayYes>;

void put_off(daemon::Daemon& hub, const Id32& key);
bool is_put_off(daemon::Daemon& hub, const Id32& key);
void pending_no(daemon::Daemon& hub, const Id32& space, bool add);

// Whether every account entry the record rests on is held here.
bool record_here(const core::Core& core, const Id32& space);
std::expected<std::vector<Id32>, Error> record(daemon::Daemon& hub, const Answer& answer);
std::string local_name(daemon::Daemon& hub, const Id32& space);
// The own store's token for the space, and whether this call made it.
std::pair<Token, bool> own_token(daemon::Daemon& hub, const Id32& space);
// Revokes the own store's tokens given in a space this person left or
// names no host in.
void revoke_left(daemon::Daemon& hub, const Id32& space);

asio::awaitable<void> take_back(daemon::Daemon& hub, std::vector<Reach> given);
asio::awaitable<Given> reach_here(daemon::Daemon& hub, Id32 space, std::vector<Reach> existing, bool own_only,
                                  bool check);
// Whether the list was written; false when the decision changed meanwhile.
asio::awaitable<std::expected<bool, Error>> set_as_decided(daemon::Daemon& hub, Id32 space,
                                                           std::vector<Reach> entries, std::vector<Reach> fresh,
                                                           Decided decided);
asio::awaitable<std::expected<void, Error>> write_reach(daemon::Daemon& hub, Id32 space);

}  // namespace velkarond::mailbox
