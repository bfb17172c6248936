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

}  // namespace

Outcome read_uint(Cursor& c, const At& path, std::uint64_t& out) {
    Head head;
    if (!head_at(c, head)) return malformed();
    const Head* h = &head;
    if (h->type != codec::TYPE_UINT) return bad(path, "an unsigned integer");
    out = h->arg;
    return {};
}

Outcome read_int(Cursor& c, const At& path, std::int64_t& out) {
    Head head;
    if (!head_at(c, head)) return malformed();
    const Head* h = &head;
    if (h->type == codec::TYPE_UINT) {
        out = static_cast<std::int64_t>(h->arg);
        return {};
    }
    if (h->type == codec::TYPE_NEG) {
        out = -static_cast<std::int64_t>(h->arg) - 1;
        return {};
    }
    return bad(path, "an integer");
}

Outcome read_bool(Cursor& c, const At& path, bool& out) {
    Head head;
    if (!head_at(c, head)) return malformed();
    const Head* h = &head;
    if (h->type != codec::TYPE_UINT || h->arg > 1) return bad(path, "0 or 1");
    out = h->arg == 1;
    return {};
}

Outcome read_text(Cursor& c, const At& path, std::string& out) {
    Head head;
    if (!head_at(c, head)) return malformed();
    const Head* h = &head;
    if (h->type != codec::TYPE_TEXT) return bad(path, "text");
    auto body = c.text_body(*h);
    if (!body) return malformed();
    out.assign(body->data(), body->size());
    return {};
}

Outcome read_bytes(Cursor& c, const At& path, Bytes& out) {
    Head head;
    if (!head_at(c, head)) return malformed();
    const Head* h = &head;
    if (h->type != codec::TYPE_BYTES) return bad(path, "bytes");
    auto body = c.bytes_body(*h);
    if (!body) return malformed();
    out.assign(body->begin(), body->end());
    return {};
}

Outcome read_exact(Cursor& c, const At& path, std::uint8_t* out, std::size_t n) {
    Head head;
    if (!head_at(c, head)) return malformed();
    const Head* h = &head;
    if (h->type != codec::TYPE_BYTES) return bad(path, "bytes");
    auto body = c.bytes_body(*h);
    if (!body) return malformed();
    if (body->size() != n) return bad(path, std::to_string(n) + " bytes");
    if (n) std::memcpy(out, body->data(), n);
    return {};
}

Outcome read_reference(Cursor& c, const At& path, Reference& out) {
    Head head;
    if (!head_at(c, head)) return malformed();
    const Head* h = &head;
    if (h->type == codec::TYPE_BYTES) {
        auto body = c.bytes_body(*h);
        if (!body) return malformed();
        out.v.emplace<Bytes>(body->begin(), body->end());
        return {};
    }
    if (h->type == codec::TYPE_TEXT) {
        auto body = c.text_body(*h);
        if (!body) return malformed();
        // The leading NUL marks an id in hex in the answering side's held form.
        if (!body->empty() && body->front() == '\0') {
            std::string text;
            path.write(text);
            text += " is text that begins with NUL";
            return std::unexpected(Refusal::text(std::move(text)));
        }
        out.v.emplace<std::string>(*body);
        return {};
    }
    return bad(path, "text or bytes");
}

Outcome read_kind(Cursor& c, const At& path, Kind& out) {
    Head head;
    if (!head_at(c, head)) return malformed();
    const Head* h = &head;
    if (h->type == codec::TYPE_UINT) {
        out.v = h->arg;
        return {};
    }
    if (h->type == codec::TYPE_BYTES) {
        auto body = c.bytes_body(*h);
        if (!body) return malformed();
        out.v.emplace<Bytes>(body->begin(), body->end());
        return {};
    }
    return bad(path, "an unsigned integer");
}

Outcome read_scalar(Cursor& c, const At& path, Scalar& out) {
    Head head;
    if (!head_at(c, head)) return malformed();
    const Head* h = &head;
    if (h->type == codec::TYPE_UINT) {
        out.v = static_cast<std::int64_t>(h->arg);
        return {};
    }
    if (h->type == codec::TYPE_NEG) {
        out.v = -static_cast<std::int64_t>(h->arg) - 1;
        return {};
    }
    if (h->type == codec::TYPE_TEXT) {
        auto body = c.text_body(*h);
        if (!body) return malformed();
        out.v.emplace<std::string>(*body);
        return {};
    }
    return bad(path, "an integer");
}

std::expected<std::uint64_t, Refusal> list_count(Cursor& c, std::uint32_t depth, const At& path) {
    auto h = c.varint();
    if (!h) return malformed();
    const auto type = static_cast<std::uint8_t>(*h & 7);
    if (type >= 6) return malformed();
    if (type != codec::TYPE_LIST) return bad(path, "a list");
    const std::uint64_t count = *h >> 3;
    if (depth >= MAX_DEPTH || count > c.remaining()) return malformed();
    return count;
}

}  // namespace velkaron_interface::typed
