#pragma once
// One declaration per record type. A record's rows are an X-macro list, one row per field in
// ascending numbers: F(number, member, kind word, presence) with presence `required`,
// `optional` or `retired`:
//
//   #define FETCH_FIELDS(F) F(1, from, text, required) F(2, size, uint, optional) F(3, old, bytes, retired)
//   VELKARON_NESTED(Fetch, FETCH, "fetch", FETCH_FIELDS)
//
// From that one list come the members (type from kind and presence; a retired row has none,
// since it may share its name with a carried row), `FIELDS` with the retired rows, the
// body `pass`, the reading order and the slots, checked at compile time. A member whose name
// is a keyword takes a trailing '_' (`for_`); the row keeps the name without it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "interface/typed/kinds.hpp"
#include "interface/typed/wire.hpp"

namespace velkaron_interface::typed {

enum class Presence : std::uint8_t { Required, Optional, Retired };

template <class K, Presence P>
struct member_of {
    using type = typename K::type;
};
template <class K>
struct member_of<K, Presence::Optional> {
    using type = std::optional<typename K::type>;
};
// The box is itself optional.
template <class R>
struct member_of<kinds::boxed<R>, Presence::Optional> {
    using type = Box<R>;
};
template <class R>
struct member_of<kinds::boxed<R>, Presence::Required> {
    static_assert(!std::is_same_v<R, R>, "a boxed record is optional");
};
template <class K, Presence P>
using member_t = typename member_of<K, P>::type;

template <class K, Presence P>
inline constexpr FieldKind row_kind = P == Presence::Retired ? FieldKind{Tag::Retired, 0, &K::KIND}
                                                             : K::KIND;

consteval std::string_view wire_name(std::string_view member) {
    if (!member.empty() && member.back() == '_') member.remove_suffix(1);
    return member;
}

template <std::size_t N>
consteval std::size_t carried_count(const std::array<Presence, N>& presence) {
    std::size_t n = 0;
    for (auto p : presence) n += p != Presence::Retired;
    return n;
}

template <std::size_t C, std::size_t N>
consteval std::array<std::uint16_t, C> reading_order(const std::array<Row, N>&,
                                                     const std::array<Presence, N>& presence) {
    std::array<std::uint16_t, C> order{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (presence[i] == Presence::Retired) continue;
        order[at++] = static_cast<std::uint16_t>(
            i | (presence[i] == Presence::Optional ? OPTIONAL_SLOT : 0));
    }
    return order;
}

template <std::size_t N>
consteval bool ascending(const std::array<Row, N>& rows) {
    for (std::size_t i = 1; i < N; ++i)
        if (rows[i - 1].number >= rows[i].number) return false;
    return true;
}

// Every slot finds its row by number at a position that fits the order's 15 bits.
template <std::size_t C, std::size_t N>
consteval bool rows_found(const std::array<Row, N>& rows, const std::array<std::uint16_t, C>& order,
                          const std::array<Presence, N>& presence) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (presence[i] == Presence::Retired) continue;
        const std::size_t position = order[at++] & ~OPTIONAL_SLOT;
        if (position >= N || position >= OPTIONAL_SLOT || rows[position].number != rows[i].number)
            return false;
    }
    return at == C;
}

template <std::size_t N>
consteval bool names_plain(const std::array<Row, N>& rows, const std::array<Presence, N>& presence) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rows[i].name.empty()) return false;
        for (char c : rows[i].name)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
        if (presence[i] == Presence::Retired) continue;
        for (std::size_t j = 0; j < i; ++j)
            if (presence[j] != Presence::Retired && rows[j].name == rows[i].name) return false;
    }
    return true;
}

}  // namespace velkaron_interface::typed

#define VELKARON_DETAIL_P_required ::velkaron_interface::typed::Presence::Required
#define VELKARON_DETAIL_P_optional ::velkaron_interface::typed::Presence::Optional
#define VELKARON_DETAIL_P_retired ::velkaron_interface::typed::Presence::Retired
#define VELKARON_DETAIL_P(P) VELKARON_DETAIL_P_##P

// Kind aliases are named by field number: a retired row may share its name with a carried one.
#define VELKARON_DETAIL_KIND(n, name, K, P) using kind_##n = K;
#define VELKARON_DETAIL_MEMBER(n, name, K, P) VELKARON_DETAIL_MEMBER_##P(n, name)
#define VELKARON_DETAIL_MEMBER_required(n, name) \
    ::velkaron_interface::typed::member_t<Kinds::kind_##n, VELKARON_DETAIL_P(required)> name{};
// Empty by its own default; no initializer, so a member whose item type is declared later
// (a value's fields) needs nothing of that type until the record is used.
#define VELKARON_DETAIL_MEMBER_optional(n, name) \
    ::velkaron_interface::typed::member_t<Kinds::kind_##n, VELKARON_DETAIL_P(optional)> name;
// A retired row has no member: nothing writes it and no slot reads it.
#define VELKARON_DETAIL_MEMBER_retired(n, name)
#define VELKARON_DETAIL_COUNT(n, name, K, P) +1
#define VELKARON_DETAIL_ROW(n, name, K, P)                                                    \
    ::velkaron_interface::typed::Row{                                                         \
        ::velkaron_interface::typed::row_kind<Kinds::kind_##n, VELKARON_DETAIL_P(P)>,          \
        ::velkaron_interface::typed::wire_name(#name), n},
#define VELKARON_DETAIL_PRESENCE(n, name, K, P) VELKARON_DETAIL_P(P),
#define VELKARON_DETAIL_CARRIED_required(name, carried) carried
#define VELKARON_DETAIL_CARRIED_optional(name, carried) carried
#define VELKARON_DETAIL_CARRIED_retired(name, carried)
#define VELKARON_DETAIL_PASS(n, name, K, P) \
    VELKARON_DETAIL_CARRIED_##P(name, p.field(FIELDS[i], name);) ++i;
#define VELKARON_DETAIL_SLOT(n, name, K, P) \
    VELKARON_DETAIL_CARRIED_##P(name, s[i] = ::velkaron_interface::typed::slot_of(name);) ++i;
#define VELKARON_DETAIL_PAIR(n, name, K, P) \
    VELKARON_DETAIL_CARRIED_##P(name, f(FIELDS[i], a.name, b.name);) ++i;

// The rows alone, for tables that no typed record holds.
#define VELKARON_DETAIL_TABLE(LIST)                                                              \
    static constexpr std::size_t ROW_COUNT = 0 LIST(VELKARON_DETAIL_COUNT);                      \
    static constexpr std::array<::velkaron_interface::typed::Row, ROW_COUNT> FIELDS{             \
        {LIST(VELKARON_DETAIL_ROW)}};                                                            \
    static constexpr std::array<::velkaron_interface::typed::Presence, ROW_COUNT> PRESENCE{      \
        {LIST(VELKARON_DETAIL_PRESENCE)}};                                                       \
    static_assert(ROW_COUNT < 32768, "a record has fewer fields than that");                     \
    static_assert(::velkaron_interface::typed::ascending(FIELDS),                                \
                  "a typed record's fields are declared in the order of their numbers");         \
    static_assert(::velkaron_interface::typed::names_plain(FIELDS, PRESENCE),                    \
                  "a field's name is text, unique among the carried fields");

#define VELKARON_RECORD_MEMBERS(Type, LIST)                                                      \
    LIST(VELKARON_DETAIL_MEMBER)                                                                 \
    VELKARON_DETAIL_TABLE(LIST)                                                                  \
    static constexpr auto ORDER = ::velkaron_interface::typed::reading_order<                    \
        ::velkaron_interface::typed::carried_count(PRESENCE)>(FIELDS, PRESENCE);                 \
    static_assert(::velkaron_interface::typed::rows_found(FIELDS, ORDER, PRESENCE),              \
                  "a typed record's field has its row");                                         \
    void pass([[maybe_unused]] ::velkaron_interface::typed::Pass& p) const {                     \
        [[maybe_unused]] std::size_t i = 0;                                                      \
        LIST(VELKARON_DETAIL_PASS)                                                               \
    }                                                                                            \
    std::array<::velkaron_interface::typed::Slot, ROW_COUNT> slots() {                           \
        std::array<::velkaron_interface::typed::Slot, ROW_COUNT> s{};                            \
        [[maybe_unused]] std::size_t i = 0;                                                      \
        LIST(VELKARON_DETAIL_SLOT)                                                               \
        return s;                                                                                \
    }                                                                                            \
    /* Calls f(row, a's member, b's member) for every carried row, in row order. */            \
    template <class F>                                                                           \
    static void pair_members([[maybe_unused]] Type& a, [[maybe_unused]] Type& b, [[maybe_unused]] F&& f) { \
        [[maybe_unused]] std::size_t i = 0;                                                      \
        LIST(VELKARON_DETAIL_PAIR)                                                               \
    }                                                                                            \
    bool operator==(const Type&) const = default;

// An argument, reply or stream record: members, FIELDS, body and reader.
// The kind words of the rows are read in a helper outside the record, so that no member name
// changes their meaning.
#define VELKARON_DETAIL_KINDS(Type, LIST)                          \
    struct Type;                                                   \
    struct Type##_kinds : ::velkaron_interface::typed::kinds::words { \
        LIST(VELKARON_DETAIL_KIND)                                 \
    };

#define VELKARON_RECORD(Type, LIST)         \
    VELKARON_DETAIL_KINDS(Type, LIST)       \
    struct Type {                           \
        using Kinds = Type##_kinds;         \
        VELKARON_RECORD_MEMBERS(Type, LIST) \
    };

// A nested record: the same, with its descriptor under its label and the constant naming it.
#define VELKARON_NESTED(Type, CONSTANT, label, LIST)                                   \
    VELKARON_DETAIL_KINDS(Type, LIST)                                                  \
    struct Type {                                                                      \
        using Kinds = Type##_kinds;                                                    \
        VELKARON_RECORD_MEMBERS(Type, LIST)                                            \
        static constexpr ::velkaron_interface::typed::Descriptor DESCRIPTOR{label, FIELDS}; \
    };                                                                                 \
    inline constexpr const ::velkaron_interface::typed::Descriptor& CONSTANT = Type::DESCRIPTOR;

// A field table that no typed record holds (a retired request's lists).
#define VELKARON_TABLE(Type, LIST)  \
    VELKARON_DETAIL_KINDS(Type, LIST) \
    struct Type {                     \
        using Kinds = Type##_kinds;   \
        VELKARON_DETAIL_TABLE(LIST)   \
    };

// A nested descriptor named only by retired rows: its table and label, no members, no body.
#define VELKARON_SHAPE(Type, CONSTANT, label, LIST)                                    \
    VELKARON_DETAIL_KINDS(Type, LIST)                                                  \
    struct Type {                                                                      \
        using Kinds = Type##_kinds;                                                    \
        VELKARON_DETAIL_TABLE(LIST)                                                    \
        static constexpr ::velkaron_interface::typed::Descriptor DESCRIPTOR{label, FIELDS}; \
    };                                                                                 \
    inline constexpr const ::velkaron_interface::typed::Descriptor& CONSTANT = Type::DESCRIPTOR;

// Paging words of request rows.
#define VELKARON_DETAIL_PAGING_none (::velkaron_interface::typed::Paging{})
#define VELKARON_DETAIL_PAGING_paged                                                        \
    (::velkaron_interface::typed::Paging{::velkaron_interface::typed::PagingMode::Paged, {}, \
                                         false, false})
#define VELKARON_DETAIL_PAGING_stream                                                      \
    (::velkaron_interface::typed::Paging{::velkaron_interface::typed::PagingMode::None, {}, \
                                         true, false})
#define VELKARON_DETAIL_PAGING_retired                                                     \
    (::velkaron_interface::typed::Paging{::velkaron_interface::typed::PagingMode::None, {}, \
                                         false, true})
#define VELKARON_DETAIL_PAGING_keyed(list)                                                     \
    (::velkaron_interface::typed::Paging{::velkaron_interface::typed::PagingMode::Keyed, list, \
                                         false, false})

namespace velkaron_interface::typed {
constexpr Request make_request(std::uint64_t number, std::string_view name, Paging paging,
                               FieldTable args, FieldTable reply) {
    return Request{paging.mode, paging.list, name, args, reply, number, paging.retired,
                   paging.stream};
}
}  // namespace velkaron_interface::typed

namespace velkaron_interface::typed {
// Numbers rise through the table and names are unique.
template <std::size_t N>
consteval bool well_ordered(const std::array<Request, N>& table) {
    for (std::size_t i = 0; i < N; ++i) {
        if (i && table[i - 1].number >= table[i].number) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (table[j].name == table[i].name) return false;
    }
    return true;
}
}  // namespace velkaron_interface::typed

// Request rows: R(30, "contacts", CONTACTS, paged, ContactsArgs, ContactsReply), the paging
// word one of none, paged, keyed("list"), stream, retired. The table holds the entries; each
// constant refers to its entry, so `&CONTACTS` is what the lookups give.
#define VELKARON_DETAIL_REQUEST_AT(number, name, CONSTANT, paging, Args, Reply) CONSTANT##_AT,
#define VELKARON_DETAIL_REQUEST_VALUE(number, name, CONSTANT, paging, Args, Reply)           \
    ::velkaron_interface::typed::make_request(number, name, VELKARON_DETAIL_PAGING_##paging, \
                                              Args::FIELDS, Reply::FIELDS),
#define VELKARON_DETAIL_REQUEST_REF(number, name, CONSTANT, paging, Args, Reply) \
    inline constexpr const ::velkaron_interface::typed::Request& CONSTANT =       \
        velkaron_table_of(CONSTANT##_AT)[CONSTANT##_AT];
// The table of a list's entries, an index per constant, and each constant as a reference to
// its entry.
#define VELKARON_DETAIL_ENTRIES(TABLE, LIST, AT, VALUE, REF)                        \
    enum TABLE##_at : std::size_t { LIST(AT) };                                      \
    inline constexpr std::array TABLE{LIST(VALUE)};                                  \
    static_assert(::velkaron_interface::typed::well_ordered(TABLE),                  \
                  "a table of entries rises in number and its names are unique");    \
    constexpr const auto& velkaron_table_of(TABLE##_at) { return TABLE; }            \
    LIST(REF)
#define VELKARON_REQUEST_TABLE(TABLE, LIST)                                                   \
    VELKARON_DETAIL_ENTRIES(TABLE, LIST, VELKARON_DETAIL_REQUEST_AT, VELKARON_DETAIL_REQUEST_VALUE, \
                            VELKARON_DETAIL_REQUEST_REF)

// Stream message rows: S(1, "changed", EVENT_CHANGED, Changed).
#define VELKARON_DETAIL_STREAM_AT(number, name, CONSTANT, Type) CONSTANT##_AT,
#define VELKARON_DETAIL_STREAM_VALUE(number, name, CONSTANT, Type) \
    ::velkaron_interface::typed::make_request(number, name, {}, Type::FIELDS, {}),
#define VELKARON_DETAIL_STREAM_REF(number, name, CONSTANT, Type)            \
    inline constexpr const ::velkaron_interface::typed::Request& CONSTANT = \
        velkaron_table_of(CONSTANT##_AT)[CONSTANT##_AT];
#define VELKARON_STREAM_TABLE(TABLE, LIST)                                                  \
    VELKARON_DETAIL_ENTRIES(TABLE, LIST, VELKARON_DETAIL_STREAM_AT, VELKARON_DETAIL_STREAM_VALUE, \
                            VELKARON_DETAIL_STREAM_REF)
