#include "velkarond/mailbox/sent_ids.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"

namespace velkarond::mailbox {

namespace {

using nlohmann::json;

// A string as JSON: as it stands when nothing in it needs escaping (every
// id and key the mailbox writes), else through the JSON library.
void append_string(std::string& out, std::string_view text) {
    const bool plain = std::ranges::all_of(text, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
        out += json(std::string(text)).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The id a text names in lower-case hex, exactly as id_text writes it.
std::optional<SentId> id_of(std::string_view text) {
    SentId id{};
    if (text.size() != 2 * id.size()) return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return id;
}

// The 64 lower-case hex characters of `id` at `into`, as id_text writes them.
void hex_into(char* into, const SentId& id) {
    constexpr char HEX[] = "0123456789abcdef";
    for (const std::uint8_t b : id) {
        *into++ = HEX[b >> 4];
        *into++ = HEX[b & 0xf];
    }
}

// `id` as a JSON string of its hex.
void append_id(std::string& out, const SentId& id) {
    const std::size_t at = out.size();
    out.resize(at + 2 * id.size() + 2);
    out[at] = '"';
    hex_into(out.data() + at + 1, id);
    out.back() = '"';
}

// Whether `text` comes before the hex of `id` in byte-wise order.
bool before_id(std::string_view text, const SentId& id) {
    char hex[2 * sizeof(SentId)];
    hex_into(hex, id);
    return text < std::string_view(hex, sizeof hex);
}

// Calls `each` with every text of the record in byte-wise order: lower-case
// hex keeps the order of the bytes, so the ids and the other texts merge.
template <class F>
void each_text(const SentIds& record, F&& each) {
    auto other = record.texts.begin();
    std::string text;
    for (const SentId& id : record.ids) {
        text = id_text(id);
        for (; other != record.texts.end() && *other < text; ++other) each(std::string_view(*other));
        each(std::string_view(text));
    }
    for (; other != record.texts.end(); ++other) each(std::string_view(*other));
}

}  // namespace

std::string id_text(const SentId& id) { return velkaron_encoding::text::hex(id); }

bool SentIds::contains(const SentId& id) const { return std::ranges::binary_search(ids, id); }

bool SentIds::add(std::span<const SentId> more) {
    const std::size_t held = ids.size();
    for (const SentId& id : more) {
        if (!std::binary_search(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(held), id)) ids.push_back(id);
    }
    if (ids.size() == held) return false;
    // The new ones sorted and merged in: a long list added at once costs
    // one pass over the record, not one a new id.
    const auto middle = ids.begin() + static_cast<std::ptrdiff_t>(held);
    std::sort(middle, ids.end());
    ids.erase(std::unique(middle, ids.end()), ids.end());
    std::inplace_merge(ids.begin(), middle, ids.end());
    return true;
}

std::vector<std::string> SentIds::all_texts() const {
    std::vector<std::string> out;
    out.reserve(size());
    each_text(*this, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

void add_text(SentIds& into, std::string text) {
    if (auto id = id_of(text)) {
        into.add(std::span(&*id, 1));
    } else {
        into.texts.insert(std::move(text));
    }
}

std::string sent_json(const SentRecords& records) {
    std::size_t size = 2;
    for (const auto& [key, record] : records) {
        size += key.size() + 6 + record.ids.size() * (2 * sizeof(SentId) + 3);
        for (const auto& t : record.texts) size += t.size() + 3;
    }
    std::string out;
    out.reserve(size);
    out += '{';
    bool first_key = true;
    for (const auto& [key, record] : records) {
        if (!first_key) out += ',';
        first_key = false;
        append_string(out, key);
        out += ":[";
        bool first = true;
        const auto comma = [&] {
            if (!first) out += ',';
            first = false;
        };
        // The ids go straight into the text, each as "<hex>" (nothing in
        // lower-case hex needs escaping); a record of 10^5 ids is one pass
        // over them, with no text made for each. The other texts merge in
        // by byte-wise order, which lower-case hex keeps.
        auto other = record.texts.begin();
        for (const SentId& id : record.ids) {
            for (; other != record.texts.end() && before_id(*other, id); ++other) {
                comma();
                append_string(out, *other);
            }
            comma();
            append_id(out, id);
        }
        for (; other != record.texts.end(); ++other) {
            comma();
            append_string(out, *other);
        }
        out += ']';
    }
    out += '}';
    return out;
}

namespace {

// A string of plain characters (printable ASCII, no quote, no backslash) at
// `at`, past its closing quote; none for anything else.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t from = ++at;
    for (; at < text.size(); ++at) {
        const auto u = static_cast<unsigned char>(text[at]);
        if (u == '"') break;
        if (u < 0x20 || u >= 0x7f || u == '\\') return std::nullopt;
    }
    if (at >= text.size()) return std::nullopt;
    return text.substr(from, at++ - from);
}

// sent.json as the mailbox writes it: compact, keys ascending and apart,
// every string plain. Read without a document tree, which for a file of
// every id ever sent (some 6.5 MB at 10^5 messages) is most of a start;
// none for any other text, which the JSON library reads instead.
std::optional<SentRecords> sent_from_compact(std::string_view text) {
    SentRecords out;
    std::size_t at = 0;
    if (text.size() < 2 || text[at++] != '{') return std::nullopt;
    const std::string* last_key = nullptr;
    std::vector<SentId> read;
    if (text[at] == '}') return at + 1 == text.size() ? std::optional(std::move(out)) : std::nullopt;
    for (;;) {
        auto key = plain_string(text, at);
        if (!key || at + 1 >= text.size() || text[at] != ':' || text[at + 1] != '[') return std::nullopt;
        at += 2;
        if (last_key && !(*last_key < *key)) return std::nullopt;
        auto placed = out.emplace_hint(out.end(), std::string(*key), SentIds{});
        last_key = &placed->first;
        SentIds& record = placed->second;
        read.clear();
        if (at < text.size() && text[at] == ']') {
            ++at;
        } else {
            for (;;) {
                auto id = plain_string(text, at);
                if (!id) return std::nullopt;
                if (auto named = id_of(*id)) {
                    read.push_back(*named);
                } else {
                    record.texts.emplace(*id);
                }
                if (at >= text.size()) return std::nullopt;
                if (text[at] == ']') {
                    ++at;
                    break;
                }
                if (text[at++] != ',') return std::nullopt;
            }
        }
        record.add(read);
        if (at >= text.size()) return std::nullopt;
        if (text[at] == '}') return at + 1 == text.size() ? std::optional(std::move(out)) : std::nullopt;
        if (text[at++] != ',') return std::nullopt;
    }
}

}  // namespace

std::optional<SentRecords> sent_from_json(std::string_view text) {
    if (auto compact = sent_from_compact(text)) return compact;
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    SentRecords out;
    for (const auto& [key, ids] : doc.items()) {
        if (!ids.is_array()) return std::nullopt;
        SentIds& record = out[key];
        std::vector<SentId> read;
        read.reserve(ids.size());
        for (const auto& id : ids) {
            if (!id.is_string()) return std::nullopt;
            const auto& t = id.get_ref<const std::string&>();
            if (auto named = id_of(t)) {
                read.push_back(*named);
            } else {
                record.texts.insert(t);
            }
        }
        record.add(read);
    }
    return out;
}

}  // namespace velkarond::mailbox
