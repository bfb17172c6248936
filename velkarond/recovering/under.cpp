/*
 * Keeps the record of a recovery under way in a private JSON file and answers what follows from
 * it. `load` reads the file through `read_under`, and `save` writes what `under_text` builds, so
 * the two must agree on field names and escapes. The recovery words pass through `Wiped` buffers
 * rather than plain strings on both ways. From a loaded record come the identity, the phrase and,
 * with this device's link key, the fingerprint; `not_set_up` uses the record to choose its
 * refusal.
 */
#include "velkarond/recovering/under.hpp"

#include <algorithm>

#include "encoding/unhex.hpp"
#include "identity/guardians.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/json_reader.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/hub/secret_file.hpp"
#include "velkarond/recovering/recovering_log.hpp"

namespace velkarond::recovering {

namespace under_file {

using Field = std::expected<void, std::string>;

// A string, or null when `nullable`, into `out`.
Field text_or_null(JsonReader& r, std::optional<std::string>& out, bool nullable) {
    if (nullable && r.null()) {
        out.reset();
        return {};
    }
    if (r.peek() != '"') return r.fail("expected a string");
    std::string value;
    if (!r.string(&value)) return r.fail(r.error());
    out = std::move(value);
    return {};
}

Field texts(JsonReader& r, std::vector<std::string>& out) {
    return r.list([&]() -> Field {
        std::optional<std::string> item;
        // Null is not allowed in a list, so a successful read has set `item` and it can be
        // dereferenced.
        if (auto read = text_or_null(r, item, false); !read) return read;
        out.push_back(std::move(*item));
        return {};
    });
}

// Room for a text written as a JSON string: quotes, and at most six bytes
// a byte escaped.
std::size_t room_of(std::string_view text) { return 2 + 6 * text.size(); }

void put(Wiped& out, std::string_view text) {
    for (const char c : text) out.push_back(static_cast<std::uint8_t>(c));
}

void put_string(Wiped& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto b = static_cast<std::uint8_t>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(b);
        } else if (b < 0x20) {
            put(out, "\\u00");
            out.push_back(static_cast<std::uint8_t>(digits[b >> 4]));
            out.push_back(static_cast<std::uint8_t>(digits[b & 15]));
        } else {
            out.push_back(b);
        }
    }
    out.push_back('"');
}

void put_optional(Wiped& out, const std::optional<std::string>& text) {
    if (text) {
        put_string(out, *text);
    } else {
        put(out, "null");
    }
}

}  // namespace under_file

Under Under::with_words(std::string_view words) {
    Under out;
    out.words = Wiped(words.size());
    for (const char c : words) out.words.push_back(static_cast<std::uint8_t>(c));
    return out;
}

bool operator==(const Under& a, const Under& b) {
    return a.words.view() == b.words.view() && a.identity == b.identity && a.entry == b.entry &&
           a.forgotten == b.forgotten && a.finishing == b.finishing;
}

// Gives a record only when the object reads through and has `words`; other fields may be missing
// and keep their defaults. A repeated field ends the read, so a later value can't replace an
// earlier one.
std::optional<Under> read_under(std::span<const std::uint8_t> text) {
    using namespace under_file;
    JsonReader r(text);
    Under out;
    bool words = false, identity = false, entry = false, forgotten = false, finishing = false;
    auto once = [&](bool& seen, std::size_t at, std::string_view name) -> Field {
        if (seen) return r.fail_at(at, "the field `" + std::string(name) + "` is given twice");
        seen = true;
        return {};
    };
    auto read = r.object([&](std::string_view name, std::size_t at) -> Field {
        if (name == "words") {
            if (auto first = once(words, at, name); !first) return first;
            if (r.peek() != '"') return r.fail("expected a string");
            // As large as all the text still unread. Decoding a JSON string never makes it longer,
            // so the words fit.
            Wiped value(r.left());
            if (!r.string(&value)) return r.fail(r.error());
            out.words = std::move(value);
            return {};
        }
        if (name == "identity") {
            if (auto first = once(identity, at, name); !first) return first;
            return text_or_null(r, out.identity, true);
        }
        if (name == "entry") {
            if (auto first = once(entry, at, name); !first) return first;
            return text_or_null(r, out.entry, true);
        }
        if (name == "forgotten") {
            if (auto first = once(forgotten, at, name); !first) return first;
            return texts(r, out.forgotten);
        }
        if (name == "finishing") {
            if (auto first = once(finishing, at, name); !first) return first;
            if (!r.boolean(&out.finishing)) return r.fail(r.error());
            return {};
        }
        // An unknown field is read past, so a record holding more than these five still loads.
        if (!r.skip_value()) return r.fail(r.error());
        return {};
    });
    if (!read || !words) return std::nullopt;
    return out;
}

Wiped under_text(const Under& record) {
    using namespace under_file;
    // The 80 covers the fixed parts: names and punctuation with "false" take 64 bytes, and two
    // "null" make it 72. The rest is the worst case for each text, plus a comma for each key, so
    // the buffer need not grow while the words are in it.
    std::size_t room = 80 + room_of(record.words.view());
    if (record.identity) room += room_of(*record.identity);
    if (record.entry) room += room_of(*record.entry);
    for (const auto& key : record.forgotten) room += room_of(key) + 1;
    Wiped out(room);
    put(out, "{\"words\":");
    put_string(out, record.words.view());
    put(out, ",\"identity\":");
    put_optional(out, record.identity);
    put(out, ",\"entry\":");
    put_optional(out, record.entry);
    put(out, ",\"forgotten\":[");
    for (std::size_t k = 0; k < record.forgotten.size(); ++k) {
        if (k > 0) out.push_back(',');
        put_string(out, record.forgotten[k]);
    }
    put(out, "],\"finishing\":");
    put(out, record.finishing ? "true" : "false");
    out.push_back('}');
    return out;
}

// A file that can't be read, one that isn't there and one that doesn't parse all give none;
// callers can't tell them apart.
std::optional<Under> load(daemon::Daemon& hub) {
    auto text = read_secret_file(hub.paths.recovering());
    if (!text || !*text) return std::nullopt;
    return read_under((*text)->bytes());
}

std::expected<void, Error> save(daemon::Daemon& hub, const Under& record) {
    const auto path = hub.paths.recovering();
    const auto text = under_text(record);
    // Mode 0600 lets only the owner read the file, which holds the recovery words.
    if (auto written = paths::write_private(path, text.bytes(), 0600); !written) {
        return std::unexpected(Error::io("cannot write " + path.string(), written.error()));
    }
    return {};
}

// Succeeds while the device has no identity. Having one is refused, with a different message if a
// recovery record is still there, since the person then has new words to look at.
std::expected<void, Error> not_set_up(daemon::Daemon& hub) {
    const auto has_identity = [&hub] { return hub.core()->identity.has_value(); };
    if (!has_identity()) return {};
    if (load(hub)) {
        return std::unexpected(Error("this device was recovered: look at the recovery to see your new recovery words"));
    }
    // Asked again because the core was not held while the file was read, and the identity may have
    // changed meanwhile.
    if (!has_identity()) return {};
    return std::unexpected(Error("this device already belongs to someone. Nothing was changed."));
}

std::optional<Key32> identity_of(const Under& record) {
    if (!record.identity) return std::nullopt;
    return velkaron_encoding::text::unhex<32>(*record.identity);
}

// Unlike `identity_of`, logs a text that doesn't read, and takes the text itself instead of a
// record.
std::optional<Key32> identity_bytes(std::string_view text) {
    auto id = velkaron_encoding::text::unhex<32>(text);
    if (!id) log().error("the identity being recovered, \"{}\", is not one", text);
    return id;
}

std::expected<RecoveryPhrase, Error> phrase_of(const Under& record) {
    auto phrase = RecoveryPhrase::parse(record.words.view());
    if (!phrase) return std::unexpected(Error("the recovery under way: " + phrase.error().message()));
    return std::move(*phrase);
}

// Made from the public root key the words lead to and this device's link key, so the same words on
// another device give another fingerprint. The hub's keys must be loaded.
std::string the_fingerprint(daemon::Daemon& hub, const RecoveryPhrase& phrase) {
    const auto root = phrase.root_signing_key().public_key();
    return velkaron_identity::guardians::fingerprint(root, &hub.keys->link->public_key());
}

std::optional<std::array<std::uint8_t, 8>> short_key(std::string_view text) {
    // Sixteen hex digits are eight bytes, so a full key of 64 digits is cut to its first quarter.
    // An odd count, as in a text of 15 digits, gives none without the log line.
    const auto digits = text.substr(0, 16);
    if (digits.size() % 2 != 0) return std::nullopt;
    auto key = velkaron_encoding::text::unhex<8>(digits);
    if (!key) log().error("a device's key, \"{}\", is not one", text);
    return key;
}

}  // namespace velkarond::recovering
