/*
 * Reads an encoded record in one forward pass, without stepping back in the bytes. A Walk counts
 * the fields left and remembers the last key; next_key yields a key, and its value must then be
 * read by the caller or skipped before the next key can be read. On top of that, read_slots
 * matches the rising keys against a rising list of wanted rows, and read_held does so for nested
 * records. A breach of the form turns the walk Bad for good, and settled turns a refusal into the
 * final text.
 */
#include "interface/typed/walk.hpp"

#include "encoding/error.hpp"

namespace velkaron_interface::typed {

namespace codec = velkaron_encoding::codec;

Walk Walk::open(Cursor& c) {
    auto h = c.head();
    // A failed open is not reported here: the walk comes back Bad and its first next_key gives the
    // malformed outcome. Each field takes at least one byte, so a count above the bytes left
    // cannot be true.
    if (!h || h->type != codec::TYPE_RECORD || h->arg > c.remaining())
        return Walk(c, 0, 0, State::Bad);
    return Walk(c, h->arg, 0, State::Open);
}

Walk Walk::start(Cursor& c, const Head& head, std::uint32_t depth) {
    if (depth >= MAX_DEPTH || head.arg > c.remaining()) return Walk(c, 0, depth, State::Bad);
    return Walk(c, head.arg, depth, State::Open);
}

std::expected<std::optional<std::uint64_t>, Refusal> Walk::next_key() {
    if (state_ != State::Open) return malformed();
    // A key that was read but not used is given again. This test must come before the one on
    // left_, which is already 0 while the last field's key is still waiting.
    if (!key_needed_) return last_;
    if (left_ == 0) return std::nullopt;
    auto k = cursor_->varint();
    if (!k) return breach();
    --left_;
    // Keys must rise strictly, so a repeated key is a breach too. has_last_ lets key 0 come first;
    // without it, 0 <= last_ would refuse it.
    if (has_last_ && *k <= last_) return breach();
    has_last_ = true;
    last_ = *k;
    key_needed_ = false;
    return last_;
}

Outcome Walk::skip_value() {
    key_needed_ = true;
    if (!cursor_->skip(depth_ + 1)) return breach();
    return {};
}

// Calls must ask for rising keys. With fields 1 and 4, to(3) skips field 1, meets 4 and returns
// false; key 4 stays pending, so to(4) then finds it. After true, the caller must read the value
// before using the walk again.
std::expected<bool, Refusal> Walk::to(std::uint64_t k) {
    for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return false;
        if (**key == k) {
            key_needed_ = true;
            return true;
        }
        if (**key > k) return false;
        if (auto s = skip_value(); !s) return std::unexpected(s.error());
    }
}

Outcome Walk::finish() {
    for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto s = skip_value(); !s) return s;
    }
}

Outcome Walk::end() {
    if (auto f = finish(); !f) return f;
    // Bytes after the message's own record are a breach; finish leaves them alone because a nested
    // record is followed by the rest of its parent.
    if (!cursor_->at_end()) return breach();
    return {};
}

std::expected<void, std::string> Walk::close(std::span<const std::uint8_t> message) {
    if (auto e = end(); !e) return std::unexpected(settled(message, e.error()));
    return {};
}

std::expected<Walk, Refusal> record_walk(Cursor& c, std::uint32_t depth, const At& path) {
    auto h = c.head();
    if (!h) return malformed();
    if (h->type != codec::TYPE_RECORD) return bad(path, "a record");
    Walk w = Walk::start(c, *h, depth);
    if (!w.is_open()) return malformed();
    return w;
}

// Entries of order must stand in rising row number, as the keys do. With rows 1, 2 (optional) and
// 5 and keys 1, 3 and 5, key 1 is read, key 3 passes over row 2 and is skipped, and key 5 is read.
// Without the optional flag, row 2 would be refused as missing at key 3.
Outcome read_slots(Walk& w, const At& path, FieldTable rows, std::span<const std::uint16_t> order,
                   Slot* slots) {
    if (!w.is_open()) return malformed();
    std::size_t s = 0;
    for (;;) {
        auto key = w.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const std::uint64_t k = **key;
        while (s < order.size()) {
            const std::uint16_t position = order[s] & ~OPTIONAL_SLOT;
            const Row& row = rows[position];
            if (row.number >= k) break;
            if (!(order[s] & OPTIONAL_SLOT)) return missing(At::member(path, row.name));
            ++s;
        }
        if (s < order.size()) {
            const std::uint16_t position = order[s] & ~OPTIONAL_SLOT;
            const Row& row = rows[position];
            if (row.number == k) {
                w.take();
                const Slot& slot = slots[position];
                if (auto r = slot.read(slot.place, w.cursor(), w.depth() + 1,
                                       At::member(path, row.name));
                    !r)
                    return r;
                ++s;
                continue;
            }
        }
        if (auto r = w.skip_value(); !r) return r;
    }
    // The record has ended, so each required row still waiting is missing; an empty record is
    // judged here alone.
    for (; s < order.size(); ++s) {
        if (!(order[s] & OPTIONAL_SLOT))
            return missing(At::member(path, rows[order[s] & ~OPTIONAL_SLOT].name));
    }
    return {};
}

Outcome read_held(Cursor& c, std::uint32_t depth, const At& path, FieldTable rows,
                  std::span<const std::uint16_t> order, Slot* slots) {
    auto w = record_walk(c, depth, path);
    if (!w) return std::unexpected(w.error());
    if (auto r = read_slots(*w, path, rows, order, slots); !r) return r;
    return w->finish();
}

std::expected<std::string, Refusal> read_field(Walk& w, const Row& row, const At& path) {
    const At at = At::member(path, row.name);
    auto found = w.to(row.number);
    if (!found) return std::unexpected(found.error());
    if (!*found) return missing(at);
    std::string out;
    if (auto r = read_text(w.cursor(), at, out); !r) return std::unexpected(r.error());
    return out;
}

std::string settled(std::span<const std::uint8_t> message, const Refusal& refusal) {
    // The whole message is checked first because a reader stops at its first fault: if a field is
    // missing and later bytes are also broken, the broken form is what gets reported.
    if (auto check = codec::check_record(message); !check)
        return "not one record: " + check.error().message();
    if (refusal.is_malformed()) return "not one record";
    return refusal.what();
}

void never_read() {
    velkaron_encoding::error::broken_invariant("a record read without a refusal is there");
}

}  // namespace velkaron_interface::typed
