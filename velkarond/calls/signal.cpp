/*
 * Turns call signals into integer-keyed records and back, and derives the hashes that name formats
 * and label datagrams. Reading is strict about kind, key and id, without which there is no signal,
 * and lenient about the rest. The list helpers at the end keep the order of their input, so an
 * offer's order survives into the answer.
 */
#include "velkarond/calls/signal.hpp"

#include <algorithm>
#include <limits>

#include "crypto/derive.hpp"

namespace velkarond::calls {

namespace signal_codec {

namespace value = velkaron_encoding::value;

// The length has to match exactly; nothing is padded or cut. Null is accepted, so the result of a
// record lookup can be passed straight in.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact(const value::Value* v) {
    if (v == nullptr) return std::nullopt;
    const auto* b = v->as_bytes();
    if (b == nullptr || b->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

// No list at all gives nullopt, while a list without a usable hash gives an empty one; `taking`
// treats the two differently.
std::optional<Formats> formats_in(const value::Value* v) {
    if (v == nullptr || !v->is_list()) return std::nullopt;
    Formats out;
    for (const auto& item : *v->as_list()) {
        // The limit counts distinct formats kept, not items read: ten copies of one hash yield one
        // format, and a malformed item uses up no place.
        if (out.size() == most_formats) break;
        const auto f = exact<32>(&item);
        if (!f) continue;
        if (std::find(out.begin(), out.end(), *f) == out.end()) out.push_back(*f);
    }
    return out;
}

velkaron_crypto::derive::Bytes view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Label first16(const velkaron_crypto::derive::Digest& d) {
    Label out;
    std::copy_n(d.begin(), out.size(), out.begin());
    return out;
}

}  // namespace signal_codec

std::optional<Signal> Signal::of(const velkaron_encoding::value::Value& v) {
    using namespace signal_codec;
    const auto* r = v.as_record();
    if (r == nullptr) return std::nullopt;
    const auto* kind = r->get(0);
    if (kind == nullptr || !kind->is_int() || kind->as_int()->is_negative()) return std::nullopt;
    const auto key = exact<32>(r->get(1));
    const auto id = exact<16>(r->get(2));
    if (!key || !id) return std::nullopt;
    Signal s;
    s.kind = static_cast<std::uint64_t>(kind->as_int()->get());
    s.key = *key;
    s.id = *id;
    // A note that is present but unreadable, such as -1 or a text, still sets the field, so it
    // stays distinct from a missing note.
    if (const auto* note = r->get(3)) {
        s.note = note->is_int() && !note->as_int()->is_negative()
                     ? static_cast<std::uint64_t>(note->as_int()->get())
                     : std::numeric_limits<std::uint64_t>::max();
    }
    // Field 4 has two uses. An answer's format list is not a 32-byte string, so it leaves `person`
    // empty here and is read as formats below.
    s.person = exact<32>(r->get(4));
    if (s.kind == kinds::ring) s.formats = formats_in(r->get(5));
    if (s.kind == kinds::answer) s.formats = formats_in(r->get(4));
    return s;
}

velkaron_encoding::value::Record Signal::record() const {
    namespace value = velkaron_encoding::value;
    value::Record r;
    r.insert(0, value::Int::from_unsigned(std::min<std::uint64_t>(kind, value::Int::MAX)));
    r.insert(1, key);
    r.insert(2, id);
    if (note) r.insert(3, value::Int::from_unsigned(std::min<std::uint64_t>(*note, value::Int::MAX)));
    if (person) r.insert(4, *person);
    if (formats) {
        value::List list;
        list.reserve(formats->size());
        for (const auto& f : *formats) list.emplace_back(f);
        // A ring's list goes into field 5, beside a person in 4; an answer's goes into 4, matching
        // what `of` reads.
        r.insert(kind == kinds::ring ? 5 : 4, value::Value(std::move(list)));
    }
    return r;
}

Format draft_format(std::string_view label) {
    using signal_codec::view;
    return velkaron_crypto::derive::hash_parts({view("velkaron draft format: "), view(label)});
}

const Format& voice() {
    // Hashed once, on first use; the returned reference stays valid until the program exits.
    static const Format f = draft_format("voice 1");
    return f;
}

const Format& video() {
    static const Format f = draft_format("video vp8 1");
    return f;
}

// Both ends holding the same key and id derive the same label, so it need not be sent.
Label channel_label(const Key32& key, const CallId& id) {
    return signal_codec::first16(velkaron_crypto::derive::hash_parts({key, id}));
}

Label routing_label(const Key32& key, const CallId& id) {
    using signal_codec::view;
    return signal_codec::first16(velkaron_crypto::derive::hash_parts({key, id, view("routing")}));
}

Label format_label(const Key32& key, const CallId& id, const Format& format) {
    return signal_codec::first16(velkaron_crypto::derive::hash_parts({key, id, format}));
}

Label asks_label(const Key32& key, const CallId& id) {
    using signal_codec::view;
    return signal_codec::first16(
        velkaron_crypto::derive::hash_parts({key, id, video(), view("asks")}));
}

// With voice and video offered, a wanted list of video alone gives video, an empty one gives
// nothing, and no list gives voice.
Formats taking(const Formats& offered, const std::optional<Formats>& wanted) {
    Formats out;
    for (const auto& f : offered) {
        const bool take = wanted ? std::find(wanted->begin(), wanted->end(), f) != wanted->end()
                                 : f == voice();
        if (take) out.push_back(f);
    }
    return out;
}

Formats dedup(const Formats& formats) {
    Formats out;
    for (const auto& f : formats)
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    return out;
}

Formats other_than_voice(const Formats& formats) {
    Formats out;
    std::copy_if(formats.begin(), formats.end(), std::back_inserter(out),
                 [](const Format& f) { return f != voice(); });
    return out;
}

Formats voice_only(const Formats& formats) {
    Formats out;
    std::copy_if(formats.begin(), formats.end(), std::back_inserter(out),
                 [](const Format& f) { return f == voice(); });
    return out;
}

}  // namespace velkarond::calls
