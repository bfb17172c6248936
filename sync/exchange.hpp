#pragma once
// One reconciliation of a set over one stream, as two pure state machines: the opener sends its
// set as coded symbols or ids; the responder decodes the difference, lists its ids or asks for
// the opener's, and answers with what each side must receive. Objects travel on the same stream.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sync/error.hpp"
#include "sync/message.hpp"
#include "sync/riblt.hpp"
#include "sync/set.hpp"

namespace velkaron_sync::exchange {

using message::Message;
using message::Status;
using message::Stripe;
using set::MemSet;
using velkaron_sync::Id;

// Byte costs of the decisions: a coded symbol, an id.
inline constexpr double SYMBOL_BYTES = 43;
inline constexpr double ID_BYTES = 34;
inline constexpr std::size_t IDS_PER_MESSAGE = 1900;
// The most symbols a first turn holds, and so the most ids an opener sends in their place.
inline constexpr std::uint64_t MAX_FIRST_SYMBOLS = 65536;
inline constexpr std::uint64_t MAX_FIRST_IDS = 82883;

// The most symbols an opener of a set of s ids produces, and the most ids it takes as a listing.
std::uint64_t symbol_limit(std::uint64_t s);

// One received object as the daemon parsed it: the bytes were not an object, or its id and length.
struct Pushed {
    bool object = false;
    Id id{};
    std::uint64_t length = 0;

    static Pushed not_object() { return {}; }
    static Pushed of(const Id& id, std::uint64_t length) { return {true, id, length}; }
};

struct Wait {
    bool operator==(const Wait&) const = default;
};
struct Send {
    std::vector<Message> messages;
    bool operator==(const Send&) const = default;
};
struct Difference {
    std::optional<Stripe> stripe;
    std::vector<Id> opener_only;
    std::vector<Id> responder_only;
    bool operator==(const Difference&) const = default;
};
struct Compared {
    std::vector<Id> responder_only;
    std::vector<Id> opener_only;
    bool operator==(const Compared&) const = default;
};
struct ToPush {
    std::vector<Id> ids;
    bool operator==(const ToPush&) const = default;
};
struct ToFetch {
    std::vector<Id> ids;
    bool operator==(const ToFetch&) const = default;
};
using Action = std::variant<Wait, Send, Difference, Compared, ToPush, ToFetch>;

// The side awaiting the difference from its peer: push-me and decoded answers, and the objects
// pushed to it meanwhile.
class Told {
  public:
    // decoded_limit bounds a decoded list by the symbols produced; keep_cap bounds the decoded
    // ids kept (later ones are checked, then dropped).
    Told(std::optional<Stripe> stripe, std::optional<std::uint64_t> decoded_limit,
         std::optional<std::uint64_t> keep_cap);

    error::Result<Action> on_answer(const message::Answer& answer, const MemSet& local);
    error::Result<void> on_objects(std::span<const Pushed> items, const MemSet& local);

    const std::optional<Stripe>& stripe() const { return stripe_; }
    const std::vector<Id>& pushed() const { return pushed_; }
    bool decoded_complete() const { return decoded_complete_; }

  private:
    std::optional<Stripe> stripe_;
    std::optional<std::uint64_t> decoded_limit_;
    std::optional<std::uint64_t> keep_cap_;
    std::vector<Id> push_me_;
    bool push_me_complete_ = false;
    std::vector<Id> decoded_;
    std::uint64_t decoded_seen_ = 0;
    std::optional<Id> last_decoded_;
    bool decoded_started_ = false;
    bool decoded_complete_ = false;
    // Pushed objects come in ascending order, so this list is sorted.
    std::vector<Id> pushed_;
    std::uint64_t pushed_total_ = 0;
};

// Objects named by push me, as they arrive.
class Pull {
  public:
    explicit Pull(std::vector<Id> named) : named_(std::move(named)) {}
    error::Result<void> on_objects(std::span<const Pushed> items);
    std::vector<Id> unanswered() const;
    bool names_any() const { return !named_.empty(); }

  private:
    std::vector<Id> named_;  // ascending
    std::vector<Id> received_;
};

// Symbols of the first turn for a round of R bytes: an eighth of it at 43 bytes a symbol,
// within 128 ..= 65536.
std::uint64_t first_symbols(double round_bytes);

std::vector<Message> symbol_turn(const Id& label, std::uint64_t count, std::uint64_t first_index,
                                 std::span<const riblt::Symbol> symbols,
                                 const std::optional<Stripe>& stripe);
std::vector<Message> id_turn(const Id& label, std::uint64_t count, std::span<const Id> ids,
                             const std::optional<Stripe>& stripe);
std::vector<Message> answer_messages(const Id& label, Status status, std::uint64_t number,
                                     std::span<const Id> ids);

class Opener {
  public:
    struct Started;
    // keep_cap bounds the decoded ids kept after an id turn (none: no bound but the peer's set).
    static Started make(const Id& label, MemSet local, std::optional<riblt::Kept> kept,
                        std::uint64_t first_n, std::optional<Stripe> stripe,
                        std::optional<std::uint64_t> keep_cap = std::nullopt);
    static Started symbols(const Id& label, MemSet local, std::optional<riblt::Kept> kept,
                           std::uint64_t n, std::optional<Stripe> stripe,
                           std::optional<std::uint64_t> keep_cap = std::nullopt);

    error::Result<Action> on_message(const Message& message);
    error::Result<void> on_objects(std::span<const Pushed> items);
    // Only once the difference is known from the responder's ids.
    std::vector<Message> found(std::span<const Id> push_me);
    std::vector<Id> unanswered() const;

    std::uint64_t produced() const { return produced_; }
    // The ids pushed to this side, ascending.
    std::vector<Id> pushed() const;

  private:
    struct Sent {
        bool symbols;
    };
    struct Listing {
        std::vector<Id> ids;
    };
    struct Known {
        std::vector<Id> responder_lacks;
    };
    using Phase = std::variant<Sent, Told, Listing, Known, Pull>;

    Opener(const Id& label, MemSet local, std::optional<Stripe> stripe,
           std::optional<std::uint64_t> keep_cap);
    void enter_told();
    error::Result<Action> on_listing(const message::Answer& answer);

    std::optional<Stripe> stripe_;
    Phase phase_;
    MemSet local_;
    std::optional<riblt::Encoder> encoder_;
    Id label_;
    std::uint64_t produced_ = 0;
    std::optional<std::uint64_t> keep_cap_;
};

struct Opener::Started {
    Opener opener;
    std::vector<Message> messages;
};

class Responder {
  public:
    // keep_cap bounds the decoded ids kept after listing (none: no bound but the peer's set).
    Responder(const Id& label, MemSet local, double round_bytes,
              std::optional<std::uint64_t> keep_cap = std::nullopt);
    Responder& with_kept(riblt::Kept kept);

    error::Result<Action> on_message(const Message& message);
    error::Result<void> on_objects(std::span<const Pushed> items);
    // Only once the difference is found.
    std::vector<Message> answer(std::span<const Id> push_me, std::span<const Id> pushed);
    std::vector<Id> unanswered() const;

    std::uint64_t symbols_received() const { return received_; }

  private:
    struct Waiting {};
    struct Found {
        std::vector<Id> opener_lacks;
    };
    using Phase = std::variant<Waiting, Found, Pull, Told>;
    enum class TurnKind : std::uint8_t { Between, Symbols, Ids };

    error::Result<Action> on_ids(const message::Turn& turn);
    error::Result<Action> on_symbols(const message::Turn& turn, bool first_message);
    Action decide();
    std::optional<Action> list_if_cheaper(double more, bool skip);
    Action list();
    Action my_ids();
    Action your_ids();
    Action difference(std::vector<Id> opener_only, std::vector<Id> responder_only);

    bool count_known_ = false;
    std::uint64_t count_ = 0;
    std::optional<Stripe> stripe_;
    bool awaiting_ = false;
    std::uint64_t to_come_ = 0;
    Phase phase_;
    MemSet local_;
    std::vector<Id> opener_ids_;
    std::optional<riblt::Kept> kept_;
    std::optional<riblt::Decoder> decoder_;
    Id label_;
    double round_bytes_;
    std::size_t checked_remote_ = 0;
    std::size_t checked_local_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t id_messages_ = 0;
    bool skip_ = false;
    bool asked_ids_ = false;
    TurnKind turn_ = TurnKind::Between;
    // Symbols of the opener's first turn so far, and whether its last message has come.
    std::uint64_t first_turn_symbols_ = 0;
    bool first_turn_done_ = false;
    std::optional<std::uint64_t> keep_cap_;
};

// The candidates (ascending ids the opener lacks) of the stripe that are held, in order, until
// one would take the total past at_most.
std::vector<Id> choose_push(std::span<const Id> candidates, const Stripe& stripe,
                            const message::Lookup& lookup);

}  // namespace velkaron_sync::exchange
