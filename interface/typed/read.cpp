/*
 * Decodes single typed values from a cursor into caller-owned outputs. A reader takes the head
 * first, tests its type, then either uses the head's argument as the value or reads the body that
 * follows from the same cursor. Failures come in two forms: malformed() when the cursor yields no
 * head or body, and bad() with the path when a head was read but its type or value is not the
 * wanted one. The unnamed helpers report plain bools and leave that choice to the readers. Nothing
 * here rewinds the cursor, so after a refusal the head is already consumed.
 */
#include "interface/typed/read.hpp"

#include <cstring>

namespace velkaron_interface::typed {

namespace codec = velkaron_encoding::codec;

namespace {

// The next head; false for the malformed outcome.
inline bool head_at(Cursor& c, Head& out) {
    auto h = c.head();
    if (!h) return false;
    out = *h;
    return true;
}

// The integer of a type 0 or type 1 head.
bool integer_of(const Head& h, std::int64_t& out) {
    if (h.type == codec::TYPE_UINT) {
        out = static_cast<std::int64_t>(h.arg);
        return true;
    }
    if (h.type == codec::TYPE_NEG) {
        // A negative n travels as -1 - n, so argument 0 gives -1 and argument 4 gives -5.
        out = -static_cast<std::int64_t>(h.arg) - 1;
        return true;
    }
    return false;
}

// The bodies of bytes and text whose head was read; false for the malformed outcome.
bool bytes_of(Cursor& c, const Head& h, Bytes& out) {
    // Must directly follow the read of h, whose type the caller has already checked; a false
    // result therefore means a broken body, not a wrong type.
    auto body = c.bytes_body(h);
    if (!body) return false;
    out.assign(body->begin(), body->end());
    return true;
}
bool text_of(Cursor& c, const Head& h, std::string& out) {
    auto body = c.text_body(h);
    if (!body) return false;
    out.assign(body->data(), body->size());
    return true;
}

}  // namespace

Outcome read_uint(Cursor& c, const At& path, std::uint64_t& out) {
    Head h;
    if (!head_at(c, h)) return malformed();
    if (h.type != codec::TYPE_UINT) return bad(path, "an unsigned integer");
    out = h.arg;
    return {};
}

Outcome read_int(Cursor& c, const At& path, std::int64_t& out) {
    Head h;
    if (!head_at(c, h)) return malformed();
    if (!integer_of(h, out)) return bad(path, "an integer");
    return {};
}

Outcome read_bool(Cursor& c, const At& path, bool& out) {
    Head h;
    if (!head_at(c, h)) return malformed();
    // An argument of 2 or more gets the same refusal as a wrong type, so no other number passes as
    // true.
    if (h.type != codec::TYPE_UINT || h.arg > 1) return bad(path, "0 or 1");
    out = h.arg == 1;
    return {};
}

Outcome read_text(Cursor& c, const At& path, std::string& out) {
    Head h;
    if (!head_at(c, h)) return malformed();
    if (h.type != codec::TYPE_TEXT) return bad(path, "text");
    if (!text_of(c, h, out)) return malformed();
    return {};
}

Outcome read_bytes(Cursor& c, const At& path, Bytes& out) {
    Head h;
    if (!head_at(c, h)) return malformed();
    if (h.type != codec::TYPE_BYTES) return bad(path, "bytes");
    if (!bytes_of(c, h, out)) return malformed();
    return {};
}

Outcome read_exact(Cursor& c, const At& path, std::uint8_t* out, std::size_t n) {
    Head h;
    if (!head_at(c, h)) return malformed();
    if (h.type != codec::TYPE_BYTES) return bad(path, "bytes");
    auto body = c.bytes_body(h);
    if (!body) return malformed();
    // The length is compared before the copy, so out needs room for just n bytes and stays
    // untouched on refusal.
    if (body->size() != n) return bad(path, std::to_string(n) + " bytes");
    // memcpy must not be given null pointers even for zero bytes, hence the test.
    if (n) std::memcpy(out, body->data(), n);
    return {};
}

Outcome read_reference(Cursor& c, const At& path, Reference& out) {
    Head h;
    if (!head_at(c, h)) return malformed();
    if (h.type == codec::TYPE_BYTES) {
        // emplace switches the variant before the body is read, so a failure leaves out holding
        // empty bytes rather than its earlier value.
        if (!bytes_of(c, h, out.v.emplace<Bytes>())) return malformed();
        return {};
    }
    if (h.type != codec::TYPE_TEXT) return bad(path, "text or bytes");
    std::string& text = out.v.emplace<std::string>();
    if (!text_of(c, h, text)) return malformed();
    // The leading NUL marks an id in hex in the answering side's held form.
    if (!text.empty() && text.front() == '\0') {
        std::string refusal;
        path.write(refusal);
        refusal += " is text that begins with NUL";
        return std::unexpected(Refusal::text(std::move(refusal)));
    }
    return {};
}

Outcome read_kind(Cursor& c, const At& path, Kind& out) {
    Head h;
    if (!head_at(c, h)) return malformed();
    if (h.type == codec::TYPE_UINT) {
        // The alternative chosen records which form arrived: a number from the head, or bytes from
        // a body.
        out.v = h.arg;
        return {};
    }
    if (h.type != codec::TYPE_BYTES) return bad(path, "an unsigned integer");
    if (!bytes_of(c, h, out.v.emplace<Bytes>())) return malformed();
    return {};
}

Outcome read_scalar(Cursor& c, const At& path, Scalar& out) {
    Head h;
    if (!head_at(c, h)) return malformed();
    // Set only when integer_of succeeds; the text branch never reads it.
    std::int64_t n;
    if (integer_of(h, n)) {
        out.v = n;
        return {};
    }
    if (h.type != codec::TYPE_TEXT) return bad(path, "an integer");
    if (!text_of(c, h, out.v.emplace<std::string>())) return malformed();
    return {};
}

std::expected<std::uint64_t, Refusal> list_count(Cursor& c, std::uint32_t depth, const At& path) {
    auto h = c.varint();
    if (!h) return malformed();
    // The low three bits are the type and the rest is the count: 83 splits into type 3 and count
    // 10.
    const auto type = static_cast<std::uint8_t>(*h & 7);
    if (type >= 6) return malformed();
    if (type != codec::TYPE_LIST) return bad(path, "a list");
    const std::uint64_t count = *h >> 3;
    // An item takes at least one byte, so a count above the bytes left can't be met; refusing it
    // here keeps callers from looping or reserving on it.
    if (depth >= MAX_DEPTH || count > c.remaining()) return malformed();
    return count;
}

}  // namespace velkaron_interface::typed
