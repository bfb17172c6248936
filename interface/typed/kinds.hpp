#pragma once
// Kind words as type tags, for the rows of record declarations: each gives its row's kind and
// the value type of its member. Rows name them as they stand, `F(3, fetch, record<Fetch>,
// optional)` or `F(2, fields, list<list<uint>>, required)`.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/typed/fields.hpp"
#include "interface/typed/values.hpp"

namespace velkaron_interface::typed {

// The nested descriptor of a record type, looked up only when a table is read.
template <class R>
const Descriptor* descriptor_of() {
    return &R::DESCRIPTOR;
}

namespace kinds {

struct text {
    using type = std::string;
    static constexpr FieldKind KIND{Tag::Text};
};
struct bytes {
    using type = Bytes;
    static constexpr FieldKind KIND{Tag::Bytes};
};
template <std::uint32_t N>
struct bytes_n {
    static_assert(N == 6 || N == 8 || N == 16 || N == 32, "fixed bytes are 6, 8, 16 or 32 long");
    using type = std::array<std::uint8_t, N>;
    static constexpr FieldKind KIND{Tag::Fixed, N};
};
struct uint {
    using type = std::uint64_t;
    static constexpr FieldKind KIND{Tag::Uint};
};
struct boolean {
    using type = bool;
    static constexpr FieldKind KIND{Tag::Bool};
};
struct ref {
    using type = Reference;
    static constexpr FieldKind KIND{Tag::Reference};
};
struct node_kind {
    using type = Kind;
    static constexpr FieldKind KIND{Tag::Kind};
};
struct value {
    using type = Scalar;
    static constexpr FieldKind KIND{Tag::Value};
};
template <class K>
struct list {
    using type = std::vector<typename K::type>;
    static constexpr FieldKind KIND{Tag::List, 0, &K::KIND};
};
template <class R>
struct record {
    using type = R;
    static constexpr FieldKind KIND{Tag::Record, 0, nullptr, &descriptor_of<R>};
};
template <class R>
struct records {
    using type = std::vector<R>;
    static constexpr FieldKind KIND{Tag::Records, 0, nullptr, &descriptor_of<R>};
};
// A record of the declaring record's own type, held in an optional box.
template <class R>
struct boxed {
    using type = Box<R>;
    static constexpr FieldKind KIND{Tag::Record, 0, nullptr, &descriptor_of<R>};
};
// The epoch list of the space view: records with a count that no row carries.
template <class R>
struct epochs {
    using type = std::vector<EpochItem<R>>;
    static constexpr FieldKind KIND{Tag::Records, 0, nullptr, &descriptor_of<R>};
};

// Secret kinds: their holders come from the crypto library, declared in secrets.hpp, which a
// table that names them includes.
struct secret_text;
template <std::uint32_t N>
struct secret_bytes_n;
struct secret_ref;

// The kind words as a record declaration reads them: a helper struct derives from this, so
// the words are found before any name of the schema's namespace, and a member may share a
// word's name (a field `value` of kind `value`).
struct words {
    using text = kinds::text;
    using bytes = kinds::bytes;
    template <std::uint32_t N>
    using bytes_n = kinds::bytes_n<N>;
    using uint = kinds::uint;
    using boolean = kinds::boolean;
    using ref = kinds::ref;
    using node_kind = kinds::node_kind;
    using value = kinds::value;
    template <class K>
    using list = kinds::list<K>;
    template <class R>
    using record = kinds::record<R>;
    template <class R>
    using records = kinds::records<R>;
    template <class R>
    using boxed = kinds::boxed<R>;
    template <class R>
    using epochs = kinds::epochs<R>;
    using secret_text = kinds::secret_text;
    template <std::uint32_t N>
    using secret_bytes_n = kinds::secret_bytes_n<N>;
    using secret_ref = kinds::secret_ref;
};

}  // namespace kinds
}  // namespace velkaron_interface::typed
