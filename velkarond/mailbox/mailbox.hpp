#pragma once
// The mailbox state the hub keeps for the life of the process: the own
// store, the admitted tokens, the delivery records (sent.json), the stores
// kept for hosted people and the pending no set (pending-no.json).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velkarond/mailbox/envelope.hpp"
#include "platform/semaphore.hpp"
#include "velkarond/mailbox/going.hpp"
#include "velkarond/mailbox/hosted.hpp"
#include "velkarond/mailbox/pulls.hpp"
#include "velkarond/mailbox/put_off.hpp"
#include "velkarond/mailbox/store.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

using Entry = std::pair<Id32, Bytes>;
using Records = std::map<std::string, std::set<std::string>>;

// Whole seconds since the Unix epoch, 0 before it.
std::uint64_t unix_now();

// "<space hex>:<person hex>".
std::string sent_key(const Id32& space, const Id32& person);

// sent.json's compact text, and its reading (none: not such an object).
std::string records_json(const Records& records);
std::optional<Records> records_from_json(std::string_view text);
// pending-no.json's reading: the strings naming 32 bytes in hex; empty for
// anything that does not parse.
std::set<Id32> pending_from_json(std::string_view text);
std::string pending_json(const std::set<Id32>& pending);

struct Carry {
    std::vector<Entry> carry;
    std::vector<Id32> rest;
};
// At most the latest 32 envelopes that fit; the others' ids, the too large
// ones first.
Carry to_carry(std::vector<Entry> list);
// The same split where `fits` says which pairs travel: the service loop
// splits entries before sealing them.
Carry to_carry(std::vector<Entry> list, const std::function<bool(const Entry&)>& fits);

class Mailbox {
  public:
    // Never fails; writes nothing.
    static std::shared_ptr<Mailbox> load(const std::filesystem::path& directory);

    std::vector<Entry> unsent(const Id32& space, const Id32& person, std::vector<Entry> entries);
    std::set<Id32> not_sent(const Id32& space, const Id32& person, const std::vector<Id32>& ids);
    void mark_sent(const Id32& space, const Id32& person, const std::vector<Id32>& ids);
    Records records();

    std::optional<Token> token_of(const daemon::PeerSession& session);
    bool is_active(const Token& token);

    // Adds or removes a space of the pending no set, saving the set when it
    // changed; whether it changed.
    bool set_pending(const Id32& space, bool add);

    std::set<Id32> pending() {
        std::lock_guard lock(pending_mutex);
        return pending_no;
    }

    std::mutex own_mutex;
    Store own;
    std::mutex admitted_mutex;
    std::map<std::uint64_t, Token> admitted;
    std::shared_ptr<hosting::Hosted> hosted = std::make_shared<hosting::Hosted>();
    std::mutex pending_mutex;
    std::set<Id32> pending_no;
    // Every write of this person's reach records holds it from decision to
    // write; taken before the core lock, never while that is held.
    velkaron_platform::semaphore::Semaphore reach_lock{1};
    PutOffs put_offs;
    // Visits to hosts under way, shared with rendezvous's host sessions.
    std::shared_ptr<GoingSet> going = std::make_shared<GoingSet>();
    PullTable pulls;
    // Whether the hub's run starts the service loop; tests that drive
    // single reach passes turn it off before the run, so that no pass of
    // its own writes beside theirs.
    bool service_loop = true;
    // Hosting's task, started first by the mailbox service; none until
    // hosting joins the hub.
    std::function<void(const std::shared_ptr<daemon::Daemon>&)> hosting_task;
    std::filesystem::path sent_path;
    std::filesystem::path pending_path;
    // The time every day count, keep and sweep reads; tests set their own.
    std::function<std::uint64_t()> clock = unix_now;

  private:
    std::mutex sent_mutex_;
    Records sent_;
};

}  // namespace velkarond::mailbox
