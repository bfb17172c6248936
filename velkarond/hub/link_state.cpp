/*
 * Carries the endpoint's counters to a JSON text and back. On the way out `gather()` collects them
 * and `encode_link_state()` writes them; on the way in `parse_link_state()` reads them and
 * `restore()` sets them. The text names a device by its device key while the endpoint goes by link
 * key, so both ends translate through the list from `own_links()`. Reading is strict about the two
 * known keys and lenient about unknown ones.
 */
#include "velkarond/hub/link_state.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "velkarond/hub/key_file.hpp"

namespace velkarond::daemon {

namespace {

using nlohmann::json;

// Reads the file in one pass, so that a repeated key is seen (a parsed
// object would keep only one of them).
class Reader final : public nlohmann::json_sax<json> {
  public:
    LinkState state;
    bool have_last = false;
    bool have_confirmed = false;

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t) override { return other(); }
    // Only whole numbers from 0 up to the 64-bit limit can become counters: -1 or 1.5 reaches
    // another handler, and `other()` refuses it in a counter's place.
    bool number_unsigned(number_unsigned_t value) override {
        if (depth_ == 0) return false;
        if (depth_ == 1 && key_ == Key::Last) {
            state.last_counter = value;
            return true;
        }
        if (depth_ == 2 && in_confirmed_) {
            // Without a usable device name the number is accepted and dropped. For a device named
            // twice the later number wins.
            if (name_) state.confirmed.insert_or_assign(*name_, value);
            return true;
        }
        return depth_ > 1 || key_ == Key::Other;
    }
    bool number_float(number_float_t, const string_t&) override { return other(); }
    bool string(string_t&) override { return other(); }
    bool binary(binary_t&) override { return other(); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (depth_ == 1 && key_ == Key::Confirmed) {
            in_confirmed_ = true;
            ++depth_;
            return true;
        }
        // `other()` judges by the depth of the enclosing value, so it must be asked before the
        // depth is raised.
        if (!other()) return false;
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        // Back at depth 1 the object under a top-level key has closed, so a later ignored object
        // is not taken for `confirmed`.
        if (depth_ == 1) in_confirmed_ = false;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0 || !other()) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    // Names count only at the top level and directly inside `confirmed`; a `last_counter` deep in
    // an ignored value changes nothing.
    bool key(string_t& k) override {
        if (depth_ == 1) {
            if (k == "last_counter") {
                if (have_last) return false;
                have_last = true;
                key_ = Key::Last;
            } else if (k == "confirmed") {
                if (have_confirmed) return false;
                have_confirmed = true;
                key_ = Key::Confirmed;
            } else {
                key_ = Key::Other;
            }
        } else if (depth_ == 2 && in_confirmed_) {
            // Cleared first, so that a number under a bad name cannot land on the device named
            // before it.
            name_.reset();
            auto bytes = keys::decode_hex(k);
            if (bytes && bytes->size() == 32) {
                Key32 key{};
                std::copy(bytes->bytes().begin(), bytes->bytes().end(), key.begin());
                name_ = key;
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Key { Last, Confirmed, Other };

    // A value that only an ignored key, or something inside one, may hold.
    bool other() const {
        // At depth 0 nothing is open yet, and the whole text must be an object.
        if (depth_ == 0) return false;
        if (in_confirmed_) return false;
        if (depth_ == 1) return key_ == Key::Other;
        return true;
    }

    int depth_ = 0;
    Key key_ = Key::Other;
    bool in_confirmed_ = false;
    std::optional<Key32> name_;
};

}  // namespace

// Hex digits and whole numbers need no JSON escaping, so the text is joined by hand. With no
// confirmed devices and a counter of 7 it is `{"last_counter":7,"confirmed":{}}`.
std::string encode_link_state(const LinkState& state) {
    std::string out = "{\"last_counter\":" + std::to_string(state.last_counter) + ",\"confirmed\":{";
    bool first = true;
    for (const auto& [key, counter] : state.confirmed) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += velkaron_encoding::text::hex(key);
        out += "\":";
        out += std::to_string(counter);
    }
    out += "}}";
    return out;
}

// All or nothing: a partly filled state is not given back, both keys must be present, and the
// strict flag refuses anything after the object.
std::optional<LinkState> parse_link_state(std::string_view text) {
    Reader reader;
    const bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                                    true);
    if (!ok || !reader.have_last || !reader.have_confirmed) return std::nullopt;
    return std::move(reader.state);
}

std::vector<OwnLink> own_links(const velkaron_identity::log::IdentityState& state) {
    std::vector<OwnLink> out;
    for (const auto& [key, info] : state.keys) {
        if (!info.link) continue;
        OwnLink own;
        std::copy(key.begin(), key.end(), own.device.begin());
        const auto& x = info.link->x25519();
        std::copy(x.begin(), x.end(), own.link.begin());
        out.push_back(own);
    }
    return out;
}

LinkState gather(const velkaron_link::endpoint::Endpoint& endpoint,
                 const std::vector<OwnLink>& own) {
    LinkState state;
    state.last_counter = endpoint.last_counter();
    for (const OwnLink& device : own) {
        // A device with no confirmed counter is left out rather than stored as 0, so `restore()`
        // sets nothing for it.
        if (auto counter = endpoint.confirmed_counter(device.link)) {
            state.confirmed[device.device] = *counter;
        }
    }
    return state;
}

void restore(const velkaron_link::endpoint::Endpoint& endpoint, const LinkState& state,
             const std::vector<OwnLink>& own) {
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    // Resumes 1024 above the saved counter: 5000 becomes 6024. Within 1024 of the top the sum
    // would wrap round to a small number, so it stops at the top.
    endpoint.set_last_counter(state.last_counter > top - 1024 ? top : state.last_counter + 1024);
    // Confirmed counters go back unchanged. A saved device that is not in `own` has no link key to
    // set them under and is passed over.
    for (const auto& [device, counter] : state.confirmed) {
        for (const OwnLink& link : own) {
            if (link.device == device) endpoint.set_confirmed_counter(link.link, counter);
        }
    }
}

}  // namespace velkarond::daemon
