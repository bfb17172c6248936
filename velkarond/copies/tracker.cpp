// The copy tracker and its file.

#include "velkarond/copies/tracker.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/hub/json_unique.hpp"
#include "velkarond/store/private_write.hpp"

namespace velkarond::copies {

namespace {

// Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31. Both letter cases are
// read, though write_records has one spelling per key.
std::optional<Key32> key_of(const std::string& text) {
    if (text.size() != 64) return std::nullopt;
    Key32 key{};
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

using Json = nlohmann::ordered_json;

// A member that is absent or null reads as none; anything but an unsigned
// number fails the document.
bool read_time(const Json& record, const char* name, std::optional<std::uint64_t>& out) {
    const auto it = record.find(name);
    if (it == record.end() || it->is_null()) return true;
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

// Follows the rule of read_time for strings: a wrong type fails the record instead of being
// dropped.
bool read_text(const Json& record, const char* name, std::optional<std::string>& out) {
    const auto it = record.find(name);
    if (it == record.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<Holder> read_holder(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    Holder h;
    if (!read_time(record, "last_check", h.last_check) || !read_time(record, "last_pass", h.last_pass) ||
        !read_time(record, "last_fail", h.last_fail) || !read_time(record, "last_answer", h.last_answer) ||
        !read_text(record, "fail_reason", h.fail_reason) || !read_text(record, "silent", h.silent)) {
        return std::nullopt;
    }
    // Unlike the times and texts, a null here fails the record; only an absent member keeps the
    // default.
    if (const auto it = record.find("missed"); it != record.end()) {
        // The bound is tested on the wide value, since narrowing first would turn 256 into 0.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 255) return std::nullopt;
        h.missed = static_cast<std::uint8_t>(it->get<std::uint64_t>());
    }
    if (const auto it = record.find("unanswered"); it != record.end()) {
        if (!it->is_boolean()) return std::nullopt;
        h.unanswered = it->get<bool>();
    }
    return h;
}

}  // namespace

std::optional<Records> read_records(std::string_view text) {
    auto parsed = parse_unique(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& doc = *parsed;
    const auto holders = doc.find("holders");
    if (holders == doc.end() || !holders->is_object()) return std::nullopt;
    Records out;
    for (const auto& [name, value] : holders->items()) {
        auto record = read_holder(value);
        // One malformed record rejects the whole text, even under a name that is not a key,
        // because the value is read before the name.
        if (!record) return std::nullopt;
        if (auto key = key_of(name)) out.emplace(*key, std::move(*record));
    }
    return out;
}

// An ordinary json object sorts its members, unlike the ordered one used for reading, so equal
// records always give the same text.
std::string write_records(const Records& records) {
    const auto time = [](const std::optional<std::uint64_t>& t) { return t ? nlohmann::json(*t) : nlohmann::json(); };
    const auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(); };
    nlohmann::json holders = nlohmann::json::object();
    for (const auto& [key, h] : records) {
        holders[velkaron_encoding::text::hex(key)] = {
            {"fail_reason", text(h.fail_reason)}, {"last_answer", time(h.last_answer)},
            {"last_check", time(h.last_check)},   {"last_fail", time(h.last_fail)},
            {"last_pass", time(h.last_pass)},     {"missed", h.missed},
            {"silent", text(h.silent)},           {"unanswered", h.unanswered},
        };
    }
    nlohmann::json doc = {{"holders", std::move(holders)}};
    return doc.dump(2);
}

std::shared_ptr<Tracker> Tracker::load(std::filesystem::path path, Rules rules) {
    Records records;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.good() || in.eof()) {
            // A text that cannot be read leaves the records empty, and the devices in it are then
            // due as if never checked.
            if (auto read = read_records(text)) records = std::move(*read);
        }
    }
    return std::make_shared<Tracker>(std::move(path), rules, std::move(records));
}

// The text is made under the lock and written after it is released, so a slow disk does not hold
// up callers that read or finish checks.
void Tracker::save() {
    std::string text;
    {
        std::lock_guard g(mutex_);
        if (!dirty_) return;
        // Cleared in the same hold that takes the text: a check finishing during the write sets it
        // again, and the next save picks that result up.
        dirty_ = false;
        text = write_records(records_);
    }
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = core::write_private(velkaron_platform::file_ops::system_ops(), path_, bytes); !written) {
        log().warn("cannot save {}: {}", path_.string(), written.error().message());
    }
}

void Tracker::begin(const Key32& key) {
    std::lock_guard g(mutex_);
    running_.insert(key);
}

// Takes no lock of its own, so a caller passing the tracker's view must hold the mutex, as finish
// does.
std::string name_in(const std::optional<View>& view, const Key32& key) {
    if (view) {
        if (auto it = view->names.find(key); it != view->names.end()) return it->second;
    }
    return velkaron_space::account::short_key(key);
}

// Compares the verdict before and after the result is entered, and logs when it crosses between
// counting and not counting. Repeated passes or repeated failures therefore log nothing here.
void Tracker::finish(const Key32& key, std::uint64_t start, const std::optional<Outcome>& outcome) {
    std::lock_guard g(mutex_);
    const std::string name = name_in(view_, key);
    const std::uint64_t now = core::now_ms();
    // Comes before the early return, or a closed session would leave the device marked as being
    // checked.
    running_.erase(key);
    if (!outcome) return;
    // Until the first view is set no key is known as this device's, and the verdict is read as for
    // another device.
    const bool own = view_ && key == view_->own;
    // Creates an empty record for a device seen for the first time.
    Holder& h = records_[key];
    // Reads h by reference, so the same call gives the old verdict before checked() and the new
    // one after it. Both use one value of now, so the passing of time cannot make the difference.
    const auto judged = [&] { return own ? h.own_verdict() : h.verdict(rules_, now); };
    const Verdict before = judged();
    // The record gets the time the check began, while the verdicts are taken at its end.
    h.checked(start, *outcome);
    const Verdict after = judged();
    if (!before.counts() && after.counts()) {
        log().info("{} counts as a copy of your files", name);
    } else if (before.counts() &&
               (after.kind == Verdict::Kind::Unconfirmed || after.kind == Verdict::Kind::Missing)) {
        log().warn("not counting {} as a copy of your files: {}", name, after.text);
    }
    dirty_ = true;
}

void Tracker::set_view(View view) {
    std::lock_guard g(mutex_);
    view_ = std::move(view);
}

bool Tracker::due(const Key32& key, std::uint64_t now, double factor) {
    std::lock_guard g(mutex_);
    const auto it = records_.find(key);
    // No record, or one without a check, is due at once. Otherwise the factor stretches or
    // shortens the wait: an interval of 600000 ms with a factor of 0.5 makes the device due 300000
    // ms after its last check.
    if (it == records_.end() || !it->second.last_check) return true;
    return now >= it->second.next_check(rules_.interval_ms, factor);
}

std::optional<View> Tracker::view() {
    std::lock_guard g(mutex_);
    return view_;
}

std::optional<Holder> Tracker::record(const Key32& key) {
    std::lock_guard g(mutex_);
    if (auto it = records_.find(key); it != records_.end()) return it->second;
    return std::nullopt;
}

bool Tracker::running(const Key32& key) {
    std::lock_guard g(mutex_);
    return running_.contains(key);
}

// Calling view(), running() and record() in turn could mix states from before and after a finish;
// one hold keeps the three parts in step.
Tracker::Snapshot Tracker::snapshot() {
    std::lock_guard g(mutex_);
    return {view_, running_, records_};
}

}  // namespace velkarond::copies
