#pragma once
// The application interface's state, held by the hub for the life of the
// process: the questions waiting for the user, the change numbering of
// application spaces, the file handles given out and the connection
// counter; and what one program connection and one refusal hold.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/secret.hpp"
#include "encoding/value.hpp"
#include "identity/dag.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/channel.hpp"
#include "space/application.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::core {
class Holder;
}  // namespace velkarond::core

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::keys {
struct Keys;
}  // namespace velkarond::keys

namespace velkarond::apps {

using Bytes = std::vector<std::uint8_t>;
using Id = std::array<std::uint8_t, 32>;
using Handle = std::array<std::uint8_t, 16>;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::application::Family;

// One message, either way.
inline constexpr std::size_t MESSAGE = 262'144;

// Refusal statuses.
inline constexpr std::uint64_t FAILED = 1;
inline constexpr std::uint64_t MALFORMED = 2;
inline constexpr std::uint64_t NO_SUCH = 3;
inline constexpr std::uint64_t TOO_LARGE = 4;
inline constexpr std::uint64_t NOT_NOW = 5;
inline constexpr std::uint64_t OP_REFUSED = 6;

// A refusal: a status, a message and, for a refused op of a write, its
// position.
struct No {
    std::uint64_t status = FAILED;
    std::string message;
    std::optional<std::uint64_t> number;
    bool operator==(const No&) const = default;
};

// A request's answer: the reply's fields from key 2, or a refusal.
using Result = std::expected<Record, No>;

No no(std::uint64_t status, std::string message);
No no_at(std::uint64_t position, std::string message);
// Status 1 with the error's whole text.
No failed(const Error& error);
No failed(const velkaron_platform::blocking_pool::Failure& failure);
// "say hello first, with your documents"
No hello_first();

// Takes one of the interface's mutexes. C++ mutexes are never left
// poisoned, so a lock is always had.
std::unique_lock<std::mutex> lock(std::mutex& mutex);

// What a question asks the user to choose.
struct Asks {
    enum class Kind : std::uint8_t { pick, new_space, share };
    Kind kind = Kind::new_space;
    // To pick from: (space id, local name).
    std::vector<std::pair<Id, std::string>> spaces;
    // Offered when sharing: 0 reader, 1 writer, 2 admin, 3 owner.
    std::uint64_t role = 0;
};

// The user's answer.
struct Said {
    bool yes = false;
    // Contact references as the user gave them (held form).
    std::vector<std::string> people;
    std::optional<Id> space;
    // 0 reader or 1 writer.
    std::optional<std::uint64_t> role;
};

struct Question {
    // None once used; closed once the asker stopped waiting.
    std::optional<velkaron_platform::channel::Sender<Said>> answer;
    std::string program;
    std::string name;
    std::string what;
    Asks asks;
    std::uint64_t number = 0;

    bool waited_for() const { return answer && !answer->is_closed(); }
};

struct Questions {
    std::uint64_t next = 1;
    std::vector<Question> list;
};

// The change numbering of one space: each entry that arrived after the
// interface first looked at the space gets the next number.
struct Numbering {
    std::unordered_map<Id, std::uint64_t, velkaron_identity::dag::IdHash> numbers;
    std::uint64_t counter = 0;
    std::size_t processed = 0;
    std::optional<Id> last;
};

// The file handles given to programs, each with the connections holding
// it, its space and its blob reference record; at most LIMIT, the oldest
// leaving first.
class Files {
  public:
    static constexpr std::size_t LIMIT = 65'536;

    struct Entry {
        std::set<std::uint64_t> connections;
        Id space{};
        Record reference;
    };

    // The entry's space, reference and program stay those entered first.
    void keep(const Handle& handle, const Id& space, Record reference, std::uint64_t connection);
    // The entry when it is of that space, none otherwise.
    const Entry* get(const Handle& handle, const Id& space) const;
    // A connection ended: it holds nothing any more, and what nobody holds goes.
    void gone(std::uint64_t connection);
    std::size_t size() const { return entries_.size(); }

  private:
    struct HandleHash {
        std::size_t operator()(const Handle& h) const noexcept;
    };
    std::deque<Handle> order_;
    std::unordered_map<Handle, Entry, HandleHash> entries_;
};

class Apps {
  public:
    Apps();

    // Brings the space's numbering up to date (the core lock held by the
    // caller, who lent the holder) and gives its change sequence.
    std::uint64_t seq(const Id& space, const core::Holder& holder);
    // The entries numbered after `s`, or none when `s` is out of range.
    std::optional<std::vector<Id>> since(const Id& space, const core::Holder& holder, std::uint64_t s);

    // Puts the question to the user and waits, without a time limit, for
    // the answer; a question whose asker goes away is withdrawn.
    // (References, since g++ 12 destroys a coroutine argument made inside
    // a co_await twice; they are copied before the first wait.)
    asio::awaitable<Said> ask(daemon::Daemon& hub, const std::string& program, const std::string& name,
                              const std::string& what, const Asks& asks);

    // The key behind every handle, derived once from the device's signing seed.
    const velkaron_crypto::secret::Secret32& handle_key(const keys::Keys& keys);

    const std::uint64_t base;
    std::mutex questions_mutex;
    Questions questions;
    std::mutex numbering_mutex;
    std::map<Id, Numbering> numbering;
    std::mutex files_mutex;
    Files files;
    std::atomic<std::uint64_t> next_connection{1};

  private:
    std::once_flag key_once_;
    velkaron_crypto::secret::Secret32 key_;
};

// Microseconds since the epoch in whole milliseconds; 0 before the epoch.
std::uint64_t base_now();

// The state of one program connection.
struct Conn {
    std::string program;
    std::string name;
    std::uint64_t number = 0;
    std::optional<Family> family;
    bool isolated = false;

    // The family, or "say hello first, with your documents".
    std::expected<const Family*, No> documents() const;
};

// Appended to every question a program causes.
std::string caveat(const Conn& conn);

}  // namespace velkarond::apps
