#pragma once
// Space entries: the operations an entry carries (SpaceOp and its readers and builders), the
// signed entry itself (SpaceEntry, its skeleton and its builder), and the sealed form in which
// entries are stored and sent (SealedEntry).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/seal.hpp"
#include "crypto/sign.hpp"
#include "encoding/signed.hpp"
#include "encoding/value.hpp"
#include "identity/small_list.hpp"
#include "space/epoch.hpp"
#include "space/error.hpp"

namespace velkaron_space::entry {

using Id32 = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 24>;
using epoch::EpochId;
using epoch::EpochKey;
using epoch::Keyring;
using error::Error;
using error::Result;
using velkaron_crypto::hybrid::HybridKeyPair;
using velkaron_crypto::seal::Sealed;
using velkaron_crypto::sign::SigningKey;
using velkaron_encoding::signed_::SignedObject;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// ---- node kinds and space kinds ----

// A node kind (or a space kind): a number, or a 32-byte name. Numbers order before names.
struct NodeKind {
    std::variant<std::uint64_t, Id32> v{std::uint64_t{0}};

    static NodeKind uint(std::uint64_t number) { return NodeKind{number}; }
    static NodeKind named(const Id32& name) { return NodeKind{name}; }

    bool is_uint() const noexcept { return v.index() == 0; }
    bool is_named() const noexcept { return v.index() == 1; }
    std::optional<std::uint64_t> number() const noexcept;
    const Id32* name() const noexcept { return std::get_if<Id32>(&v); }
    // True for the number n.
    bool is(std::uint64_t n) const noexcept { return number() == n; }

    // A non-negative integer gives Uint, exactly 32 bytes gives Named; anything else none.
    static std::optional<NodeKind> from_value(const Value& value);
    // Named: the 32 bytes; Uint: the number, capped at 2^60 - 1.
    Value to_value() const;

    // "Uint(3)" or "Named([..32 bytes..])".
    std::string debug() const;

    friend auto operator<=>(const NodeKind&, const NodeKind&) = default;
    friend bool operator==(const NodeKind&, const NodeKind&) = default;
};

// The space kind of a start op, in the same two forms.
using Profile = NodeKind;

struct NodeKindHash {
    std::size_t operator()(const NodeKind& kind) const noexcept;
};

// The successor-space data of a start op.
struct Succession {
    // Field 4: a blob reference naming the carried initial state.
    std::optional<Record> initial;
    // Field 6.
    std::vector<Id32> cut;
    // Field 8: identity id and ids of entries of that identity's log.
    std::vector<std::pair<Id32, std::vector<Id32>>> judged_with;
    // Field 3.
    std::optional<Id32> predecessor;
    // Field 9.
    bool flag = false;

    friend bool operator==(const Succession&, const Succession&) = default;
};

// One epoch key carried by a rotate op, under the id the op names for it (not checked here).
struct RotateKey {
    EpochId id{};
    EpochKey key;

    friend bool operator==(const RotateKey&, const RotateKey&) = default;
};

// ---- operations ----

// A value held behind a pointer, compared and copied as the value: a rare value far larger
// than its neighbours (an op body, a node's delete) would otherwise set the room of every one
// a space holds. Empty only when made so or moved from; get() is never asked of it then.
template <class T>
class Boxed {
  public:
    Boxed() = default;
    Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
    Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    Boxed& operator=(const Boxed& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    bool empty() const noexcept { return !value_; }
    const T& get() const noexcept { return *value_; }
    T& get() noexcept { return *value_; }
    friend bool operator==(const Boxed& a, const Boxed& b) {
        return a.value_ && b.value_ ? *a.value_ == *b.value_ : a.value_ == b.value_;
    }

  private:
    std::unique_ptr<T> value_;
};

struct SpaceOpBody {
    struct Start {
        Profile profile;
        std::optional<Record> protocol;
        Succession succession;
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Add {
        Id32 identity{};
        std::uint64_t role = 0;
        std::optional<Id32> agent;
        friend bool operator==(const Add&, const Add&) = default;
    };
    struct Leave {
        friend bool operator==(const Leave&, const Leave&) = default;
    };
    struct Rotate {
        std::vector<RotateKey> keys;
        friend bool operator==(const Rotate&, const Rotate&) = default;
    };
    struct Keep {
        Id32 device{};
        std::vector<Id32> keep;
        friend bool operator==(const Keep&, const Keep&) = default;
    };
    struct Succeed {
        Id32 successor{};
        std::vector<Id32> left_out;
        friend bool operator==(const Succeed&, const Succeed&) = default;
    };
    struct Create {
        NodeKind kind;
        NodeId parent{};  // resolved
        std::string name;
        Record fields;
        friend bool operator==(const Create&, const Create&) = default;
    };
    struct Set {
        NodeId node{};
        std::uint64_t field = 0;
        std::optional<Value> value;  // none: the field is unset
        bool beside = false;
        friend bool operator==(const Set&, const Set&) = default;
    };
    struct Move {
        NodeId node{};
        NodeId parent{};  // resolved
        std::string name;
        friend bool operator==(const Move&, const Move&) = default;
    };
    struct Delete {
        NodeId node{};
        bool beside = false;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    struct Restore {
        NodeId node{};
        friend bool operator==(const Restore&, const Restore&) = default;
    };
    struct Checkpoint {
        std::vector<Id32> frontier;
        std::optional<Id32> root;
        std::optional<Record> blob;
        friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
    };
    // A record that does not read as its op number demands, or has an unknown or no number.
    struct Unparsed {
        std::optional<std::uint64_t> number;
        friend bool operator==(const Unparsed&, const Unparsed&) = default;
    };

    // A start op is held boxed: only a genesis or a successor's first entry has one.
    using Variant = std::variant<Boxed<Start>, Add, Leave, Rotate, Keep, Succeed, Create, Set,
                                 Move, Delete, Restore, Checkpoint, Unparsed>;
    Variant v{Unparsed{}};

    template <class T>
    const T* get_if() const noexcept {
        if constexpr (std::same_as<T, Start>) {
            const auto* boxed = std::get_if<Boxed<Start>>(&v);
            return boxed ? &boxed->get() : nullptr;
        } else {
            return std::get_if<T>(&v);
        }
    }
    template <class T>
    bool is() const noexcept {
        if constexpr (std::same_as<T, Start>)
            return std::holds_alternative<Boxed<Start>>(v);
        else
            return std::holds_alternative<T>(v);
    }
    friend bool operator==(const SpaceOpBody&, const SpaceOpBody&) = default;
};

// Answers an op index with the node that an earlier create of the same entry makes, or none.
// A non-owning reference to a callable; the default answers nothing.
class OpResolver {
  public:
    OpResolver() noexcept = default;
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, OpResolver> &&
             std::is_invocable_r_v<std::optional<NodeId>, F&, std::uint64_t>) OpResolver(F&& f)
    noexcept  // NOLINT: implicit on purpose
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, std::uint64_t n) -> std::optional<NodeId> {
              return (*static_cast<std::remove_reference_t<F>*>(object))(n);
          }) {}

    std::optional<NodeId> operator()(std::uint64_t n) const {
        return call_ ? call_(object_, n) : std::nullopt;
    }

  private:
    void* object_ = nullptr;
    std::optional<NodeId> (*call_)(void*, std::uint64_t) = nullptr;
};

// The parent of a create or move built with with_parent: a node id or an op index.
using ParentRef = std::variant<NodeId, std::uint32_t>;

// One operation: its record exactly as read or built, and what it reads as. The record is kept
// encoded (a held space keeps every op of every entry; decoded, the record would be several
// times its bytes, and what is read of it is in the body).
class SpaceOp {
  public:
    // Never fails: a record that does not read keeps the Unparsed body.
    static SpaceOp read(const Record& record, OpResolver resolve = {});
    // read with the resolver that answers nothing.
    static SpaceOp from_record(Record record);

    // The record, decoded anew (or written again from the body): a value, so a caller keeps it
    // while it reads into it.
    Record record() const;
    std::vector<std::uint8_t> encoded() const;
    std::size_t encoded_len() const noexcept { return encoded_len_; }
    const SpaceOpBody& body() const noexcept { return body_; }
    // Field 0 when it is a non-negative integer.
    std::optional<std::uint64_t> number() const noexcept {
        return has_number_ ? std::optional<std::uint64_t>(number_) : std::nullopt;
    }
    template <class T>
    const T* get_if() const noexcept {
        return body_.get_if<T>();
    }
    template <class T>
    bool is() const noexcept {
        return body_.is<T>();
    }
    bool is_unparsed() const noexcept { return body_.is<SpaceOpBody::Unparsed>(); }

    // Builders: each writes the op's record and returns from_record of it.
    static SpaceOp start(const Profile& kind);
    static SpaceOp start_with(const Profile& kind, std::optional<Record> protocol,
                              const Succession& succession);
    static SpaceOp add_member(const Id32& identity, std::uint32_t role);
    static SpaceOp add_agent(const Id32& identity, std::uint32_t role, const Id32& agent);
    static SpaceOp leave();
    static SpaceOp rotate(std::span<const EpochKey> keys);
    static SpaceOp keep(const Id32& device, std::span<const Id32> ids);
    static SpaceOp succeed(const Id32& successor);
    static SpaceOp succeed_with(const Id32& successor, std::span<const Id32> left_out);
    static SpaceOp create(const NodeKind& kind, const NodeId& parent, std::string_view name,
                          Record fields);
    // Reads back as Unparsed(32) until written into an entry after the create it names.
    static SpaceOp create_under(const NodeKind& kind, std::uint32_t index, std::string_view name,
                                Record fields);
    // A field number of 2^60 or more stops the program.
    static SpaceOp set(const NodeId& node, std::uint64_t field, std::optional<Value> value);
    static SpaceOp set_beside(const NodeId& node, std::uint64_t field, std::optional<Value> value);
    static SpaceOp mv(const NodeId& node, const NodeId& parent, std::string_view name);
    static SpaceOp mv_under(const NodeId& node, std::uint32_t index, std::string_view name);
    static SpaceOp delete_(const NodeId& node);
    static SpaceOp delete_beside(const NodeId& node);
    static SpaceOp restore(const NodeId& node);
    static SpaceOp checkpoint(std::span<const Id32> frontier, const Id32& root);
    // A copy of the op's record with field 2 replaced by the parent.
    static SpaceOp with_parent(const SpaceOp& op, const ParentRef& parent);

    // The body with its members; epoch keys show as EpochKey(..), never their bytes.
    std::string debug() const;
    friend std::ostream& operator<<(std::ostream& out, const SpaceOp& op) {
        return out << op.debug();
    }

    SpaceOp(const SpaceOp&) = default;
    SpaceOp(SpaceOp&&) noexcept = default;
    SpaceOp& operator=(const SpaceOp&) = default;
    SpaceOp& operator=(SpaceOp&&) noexcept = default;
    // Wipes the key bytes a rotate record carries.
    ~SpaceOp();

    // Whether an op keeps its bytes follows from its record alone, so equal records compare
    // equal either way.
    friend bool operator==(const SpaceOp& a, const SpaceOp& b) {
        return a.encoded_ == b.encoded_ && a.body_ == b.body_;
    }

  private:
    SpaceOp() = default;
    // The number and body of the record, no bytes kept yet.
    static SpaceOp read_body_of(const Record& record, OpResolver resolve);

    // The record's bytes; none where the body writes them again exactly (a create under a
    // node id, a set: most ops a space holds), which record() then does. Boxed: the ops that
    // keep bytes are few, and the others pay a word for them, not a vector's three.
    Boxed<std::vector<std::uint8_t>> encoded_;
    SpaceOpBody body_;
    std::uint64_t number_ = 0;
    std::uint32_t encoded_len_ = 0;
    bool has_number_ = false;
};

// Field 2 of a create or move: 16 bytes, or the index of an earlier create the resolver knows.
Result<NodeId> parent_of(const Record& record, OpResolver resolve);
// The id of the node made by op n of the entry: the first 16 bytes of BLAKE3 over the entry id
// followed by the varint of n.
NodeId derived_id(const Id32& entry_id, std::uint64_t n);
// A list of 32-byte ids (absent: empty); an item of another form is Malformed(name).
Result<std::vector<Id32>> ids(const Record& record, std::uint64_t field, std::string_view name);
// Field 1 as exactly 16 bytes.
Result<NodeId> id16(const Record& record);
// Field 1 of a rotate record: (epoch id, key) pairs in list order.
Result<std::vector<RotateKey>> epoch_keys(const Record& record);

// A person's own reach node: the first 16 bytes of the "velkaron 1 reach node" derivation over
// the identity id.
NodeId reach_node_id(const Id32& identity);

// ---- entries ----

// BLAKE3 of the encoded list of the wraps' records, in order.
Id32 wraps_hash(std::span<const Sealed> wraps);

// One signed entry of a space, read through every check of from_signed; or its skeleton, which
// keeps what membership and validity need and no signed object.
class SpaceEntry {
  public:
    static Result<SpaceEntry> from_signed(SignedObject signed_object);
    // The same with the object's body, decoded already by the caller.
    static Result<SpaceEntry> from_signed(SignedObject signed_object, const Record& body);
    static Result<SpaceEntry> decode(std::span<const std::uint8_t> bytes);

    // Full entries only: on a skeleton these stop the program
    // ("a skeleton has no signed object"). The signed body is written again from the fields
    // on each call (see signature_ below): these are for the rare reader, not a hot path.
    std::vector<std::uint8_t> encode() const;
    velkaron_encoding::signed_::Body record() const;
    SignedObject signed_() const;

    bool is_skeleton() const noexcept { return !signature_; }
    bool is_genesis() const noexcept { return !origin().space; }
    // A genesis, or an entry holding a rotate op.
    bool starts_epoch() const noexcept;
    // The kind of the first start op that carries one.
    std::optional<Profile> profile() const;
    SpaceEntry skeleton() const;
    // A skeleton holding exactly these stored fields (no signed object, no wraps hash), as a
    // light holder's file gives them back; the ops are kept as given.
    static SpaceEntry make_skeleton(const Id32& space, std::vector<Id32> parents,
                                    const Id32& author, const Id32& cites,
                                    std::vector<SpaceOp> ops, std::optional<std::uint64_t> time,
                                    const EpochId& epoch, const Id32& id, const Id32& signer);

    const std::optional<Id32>& space() const noexcept { return origin().space; }
    const velkaron_identity::SmallList<Id32>& parents() const noexcept { return parents_; }
    const Id32& author() const noexcept { return origin().author; }
    const Id32& cites() const noexcept { return origin().cites; }
    const std::vector<SpaceOp>& ops() const noexcept { return ops_; }
    const std::optional<std::uint64_t>& time() const noexcept { return time_; }
    const EpochId& epoch() const noexcept { return origin().epoch; }
    const std::optional<Id32>& wraps_hash() const noexcept;
    const Id32& id() const noexcept { return id_; }
    const Id32& signer() const noexcept { return origin().signer; }
    // The signed object as signed_() gives it; none for a skeleton.
    std::optional<SignedObject> signed_object() const;

    // Id, author, signer, parents and ops (keys hidden); never the signed bytes.
    std::string debug() const;
    friend std::ostream& operator<<(std::ostream& out, const SpaceEntry& e) {
        return out << e.debug();
    }

    friend bool operator==(const SpaceEntry& a, const SpaceEntry& b);

  private:
    SpaceEntry() = default;
    friend class SpaceEntryBuilder;

    // The fields other than the signature, as a tuple of references (for comparing).
    auto fields_tie() const noexcept {
        return std::tie(space(), parents_, author(), cites(), ops_, time_, epoch(), wraps_hash(), id_,
                        signer());
    }

    // Where an entry was written, by whom and under which epoch: the same for long runs of a
    // space's entries, which then share one copy (a held space keeps every entry, and these
    // fields are most of an entry's own bytes). Never changed once made.
    struct Origin {
        std::optional<Id32> space;
        Id32 author{};
        Id32 cites{};
        Id32 signer{};
        EpochId epoch{};
        friend bool operator==(const Origin&, const Origin&) = default;
    };
    const Origin& origin() const noexcept {
        static const Origin none;
        return origin_ ? *origin_ : none;
    }
    // Sets the origin to a copy shared with recent entries of the same origin.
    void set_origin(const Origin& origin);
    // Sets the wraps hash and the kept body; none of either leaves no box.
    void set_rare(std::optional<Id32> wraps_hash, std::optional<SignedObject> kept);
    const SignedObject* kept() const noexcept { return rare_ && rare_->kept ? &*rare_->kept : nullptr; }

    // What few entries have: the wraps hash (entries that start an epoch) and a signed body
    // kept whole (see signature_). Held apart, they cost the others one pointer; never changed
    // once made, so copies share them.
    struct Rare {
        std::optional<Id32> wraps_hash;
        std::optional<SignedObject> kept;
    };

    // The byte arrays first, then the rest: no room lost to alignment between them.
    Id32 id_{};
    // The one signature; none on a skeleton. The signed body is not kept: a held space keeps
    // every entry, and the body (about the entry's size on disk) would repeat what the fields
    // and the ops' records hold. Canonical, it is written again from them byte for byte. A
    // body with a field this reader does not keep cannot be, and is kept whole in the box.
    std::optional<std::array<std::uint8_t, 64>> signature_;
    std::shared_ptr<const Origin> origin_;
    // Nearly always one: held in place.
    velkaron_identity::SmallList<Id32> parents_;
    std::vector<SpaceOp> ops_;
    std::optional<std::uint64_t> time_;
    std::shared_ptr<const Rare> rare_;
};

// Writes and signs a new entry. The members are set directly where a caller needs to (time; a
// genesis has no space and no parents).
class SpaceEntryBuilder {
  public:
    std::optional<Id32> space;
    std::vector<Id32> parents;  // ascending, unique
    Id32 author{};
    Id32 cites{};
    std::vector<SpaceOp> ops;
    std::optional<std::uint64_t> time;
    EpochId epoch{};
    std::optional<Id32> wraps_hash;

    // Empty: the start of a genesis.
    SpaceEntryBuilder() = default;
    // The parents sorted ascending, repeats dropped.
    SpaceEntryBuilder(std::optional<Id32> space, std::span<const Id32> parents, const Id32& author,
                      const Id32& cites, const EpochId& epoch);

    SpaceEntryBuilder& op(SpaceOp op);
    SpaceEntryBuilder& with_ops(std::vector<SpaceOp> more);
    // Sets the wraps hash to wraps_hash(wraps).
    SpaceEntryBuilder& wraps(std::span<const Sealed> wraps);

    // The body record in field order (field 6 only below 2^60), signed by the key, read back
    // through SpaceEntry::from_signed.
    Result<SpaceEntry> sign(const SigningKey& key) const;
    // The unsigned body record sign() writes.
    Record body() const;
};

// ---- sealed entries ----

// The associated data of a sealed entry: the encoded record {0: 3, 1: epoch, 2: nonce}.
std::vector<std::uint8_t> aad(const EpochId& epoch, const Nonce& nonce);

// An entry opened from its sealed form, with the key that opened it.
struct Opened {
    SpaceEntry entry;
    EpochKey key;
};

// An entry encrypted under its epoch's entry key, with optional wraps of that key. Kept as its
// encoding (a held space keeps one per entry, and the decoded record would be about twice its
// bytes), with the fields it is read by parsed beside it.
class SealedEntry {
  public:
    // Holds no record: only a place that a decoded entry is moved into.
    SealedEntry() = default;
    // Wraps given (even an empty list) become field 4; the entry's wraps hash must match them.
    static Result<SealedEntry> seal(const SpaceEntry& entry, const EpochKey& key,
                                    std::optional<std::vector<Sealed>> wraps = std::nullopt);
    static Result<SealedEntry> decode(std::span<const std::uint8_t> bytes);

    std::vector<std::uint8_t> encode() const { return bytes_; }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    // BLAKE3 of the encoded record.
    const Id32& sealed_id() const noexcept { return sealed_id_; }

    Result<SpaceEntry> open_with(const EpochKey& key) const;
    // With the keyring's key for the epoch, else the first wrap a key pair opens. The keyring
    // is not changed: callers add the returned key.
    Result<Opened> open(const Keyring& keyring, std::span<const HybridKeyPair> key_pairs) const;
    Result<Opened> open(const Keyring& keyring,
                        std::span<const HybridKeyPair* const> key_pairs) const;

    // The record, decoded anew from the encoding.
    Record record() const;
    std::span<const std::uint8_t> ciphertext() const noexcept {
        return std::span(bytes_).subspan(ciphertext_at_, ciphertext_size_);
    }
    // Absent (null) and empty differ: an empty list is a present field 4.
    const std::vector<Sealed>* wraps() const noexcept { return wraps_ ? &wraps_->list : nullptr; }
    const EpochId& epoch() const noexcept { return epoch_; }
    const Nonce& nonce() const noexcept { return nonce_; }

    // Epoch, sealed id, ciphertext size and wrap count.
    std::string debug() const;
    friend std::ostream& operator<<(std::ostream& out, const SealedEntry& s) {
        return out << s.debug();
    }

    friend bool operator==(const SealedEntry& a, const SealedEntry& b) {
        return a.sealed_id_ == b.sealed_id_ && a.bytes_ == b.bytes_;
    }

  private:
    template <class Pairs>
    Result<Opened> open_any(const Keyring& keyring, Pairs key_pairs) const;

    // Field 4 and the BLAKE3 of its encoding. Only entries that start an epoch carry wraps:
    // held apart, they cost the others one pointer. Never changed once made, so copies share it.
    struct Wraps {
        std::vector<Sealed> list;
        Id32 hash{};
    };

    std::vector<std::uint8_t> bytes_;
    std::shared_ptr<const Wraps> wraps_;
    std::uint32_t ciphertext_at_ = 0;
    std::uint32_t ciphertext_size_ = 0;
    EpochId epoch_{};
    Nonce nonce_{};
    Id32 sealed_id_{};
};

}  // namespace velkaron_space::entry
