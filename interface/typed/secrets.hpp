/*
 * Gives secret values the same wire form as plain text, bytes and references while keeping them in
 * wiping holders. Text and references are read through an ordinary string or byte vector first;
 * the value then goes to its holder and the ordinary copy is wiped, whether the read succeeded or
 * not. A secret of fixed length skips that step and is read straight into its holder. The kinds at
 * the end pair each holder with the field tag a table row uses for it.
 */
#pragma once
// Field values that are secrets: recovery words and answers, and the inspection token. They
// live in the crypto library's wiping holders, so a message read or written leaves no copy
// of them behind in the schema's records.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "crypto/bip39.hpp"
#include "crypto/secret.hpp"
#include "interface/typed/kinds.hpp"
#include "interface/typed/wire.hpp"

namespace velkaron_interface::typed {

using velkaron_crypto::bip39::SecretText;
using velkaron_crypto::secret::Secret;
using velkaron_crypto::secret::SecretBuffer;

// A secret given as a reference: its bytes, or the text the user typed (hex).
struct SecretReference {
    // The order of the alternatives matters: is_id tests for index 0, so the byte form has to stay
    // first.
    std::variant<SecretBuffer, SecretText> v;

    static SecretReference id(std::span<const std::uint8_t> b) { return {SecretBuffer(b)}; }
    static SecretReference text(std::string t) { return {SecretText(std::move(t))}; }
    bool is_id() const { return v.index() == 0; }

    bool operator==(const SecretReference&) const = default;
};

namespace detail {
// Wipes what a moved-from string may still hold in its own small buffer.
inline void wipe_left(std::string& s) noexcept {
    // clear sets the length to zero but need not erase the old characters, so the wipe covers the
    // whole capacity; going by the length would wipe nothing.
    s.clear();
    velkaron_crypto::secret::wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.capacity()});
}
}  // namespace detail

template <>
struct Wire<SecretText> {
    static bool sent(const SecretText&) { return true; }
    static Measured measured(const SecretText& v) {
        return {detail::bytes_size(v.size()), detail::utf8(v.view())};
    }
    static void encode_into(const SecretText& v, Bytes& out) {
        detail::write_bytes(3, reinterpret_cast<const std::uint8_t*>(v.view().data()), v.size(), out);
    }
    static std::optional<std::string> check(const SecretText& v, const At& at) {
        if (detail::utf8(v.view())) return std::nullopt;
        return at.text() + " should be UTF-8 text";
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, SecretText& out) {
        std::string text;
        auto r = read_text(c, at, text);
        // Only a successful read replaces out; after a refusal the caller's value is as it was.
        if (r) out = SecretText(std::move(text));
        // Runs on both paths, since a refused read may have left part of the text here.
        detail::wipe_left(text);
        return r;
    }
};

template <std::size_t N>
struct Wire<Secret<N>> : AlwaysValid {
    static Measured measured(const Secret<N>&) { return {detail::bytes_size(N), true}; }
    static void encode_into(const Secret<N>& v, Bytes& out) { detail::write_bytes(2, v.data(), N, out); }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, Secret<N>& out) {
        return read_exact(c, at, out.data(), N);
    }
};

template <>
struct Wire<SecretReference> {
    static bool sent(const SecretReference&) { return true; }
    static Measured measured(const SecretReference& v) {
        if (auto* b = std::get_if<SecretBuffer>(&v.v)) return {detail::bytes_size(b->size()), true};
        return Wire<SecretText>::measured(std::get<SecretText>(v.v));
    }
    static std::optional<std::string> check(const SecretReference& v, const At& at) {
        // Bytes of any content can be encoded, so only the typed text can fail the check.
        if (auto* t = std::get_if<SecretText>(&v.v)) return Wire<SecretText>::check(*t, at);
        return std::nullopt;
    }
    static void encode_into(const SecretReference& v, Bytes& out) {
        if (auto* b = std::get_if<SecretBuffer>(&v.v))
            return detail::write_bytes(2, b->bytes().data(), b->size(), out);
        Wire<SecretText>::encode_into(std::get<SecretText>(v.v), out);
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, SecretReference& out) {
        Reference held;
        auto r = read_reference(c, at, held);
        if (auto* b = std::get_if<Bytes>(&held.v)) {
            // The vector is passed without a move and still holds the bytes afterwards, so the
            // wipe below is needed after success as well as after a refusal.
            if (r) out.v.emplace<SecretBuffer>(*b);
            velkaron_crypto::secret::wipe(*b);
        } else {
            auto& t = std::get<std::string>(held.v);
            if (r) out.v.emplace<SecretText>(std::move(t));
            detail::wipe_left(t);
        }
        return r;
    }
};

namespace kinds {

struct secret_text {
    using type = SecretText;
    static constexpr FieldKind KIND{Tag::Text};
};
template <std::uint32_t N>
struct secret_bytes_n {
    static_assert(N == 32, "a secret of fixed length is 32 bytes");
    using type = Secret<N>;
    static constexpr FieldKind KIND{Tag::Fixed, N};
};
struct secret_ref {
    using type = SecretReference;
    static constexpr FieldKind KIND{Tag::Reference};
};

}  // namespace kinds
}  // namespace velkaron_interface::typed
