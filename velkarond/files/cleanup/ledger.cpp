// The clean-up ledger in old-versions.json and the cleaner the hub keeps.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "encoding/unhex.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/net/serve_env.hpp"

namespace velkarond::cleanup {

namespace cleanup_ledger {

constexpr std::uint64_t DAY_MS = 86'400'000;

}  // namespace cleanup_ledger

// A root without an entry in `since` counts as kept, since its age is unknown; `update` has to run
// first. If the clock went back the age is 0. With 30 days the span is 2,592,000,000 ms, and a
// root of exactly that age is no longer kept. With 0 days no entered root is kept, as 0 is not
// below 0.
bool Ledger::kept(const Id32& root, std::uint64_t now_ms, const Keep& keep) const {
    if (keep.is_forever()) return true;
    const auto found = since.find(root);
    if (found == since.end()) return true;
    const std::uint64_t age = now_ms > found->second ? now_ms - found->second : 0;
    const std::uint64_t days = keep.day_count();
    // Multiplying a huge day count would wrap to a short span and free versions early, so it is
    // capped at the largest value instead.
    const std::uint64_t span = days > std::numeric_limits<std::uint64_t>::max() / cleanup_ledger::DAY_MS
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : days * cleanup_ledger::DAY_MS;
    return age < span;
}

// Brings both lists in line with the history and tells the caller whether a save is due. A root
// that is live again loses its entry, so a later deletion starts its time afresh. `emplace` leaves
// an existing time alone, so repeated passes do not make a version younger.
bool Ledger::update(const std::set<Id32>& live, const std::set<Id32>& history, std::uint64_t now_ms) {
    const std::size_t since_before = since.size();
    const std::size_t freed_before = freed.size();
    const auto gone = [&](const Id32& root) { return !history.contains(root) || live.contains(root); };
    std::erase_if(since, [&](const auto& item) { return gone(item.first); });
    std::erase_if(freed, gone);
    bool entered = false;
    for (const Id32& root : history) {
        if (live.contains(root)) continue;
        if (since.emplace(root, now_ms).second) entered = true;
    }
    // The sizes alone would miss a swap: with three entries, one erased and one entered makes
    // three again, and `entered` catches that.
    return entered || since.size() != since_before || freed.size() != freed_before;
}

std::string Ledger::text() const {
    // std::map and std::set already hold the ids in byte order, which is
    // the order of their hex digits.
    nlohmann::ordered_json out;
    // Made an object explicitly, as `freed` is made an array: an empty default value would be
    // written as null, which `read` refuses.
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    for (const auto& [root, at] : since) s[velkaron_encoding::text::hex(root)] = at;
    nlohmann::ordered_json f = nlohmann::ordered_json::array();
    for (const Id32& root : freed) f.push_back(velkaron_encoding::text::hex(root));
    out["since"] = std::move(s);
    out["freed"] = std::move(f);
    return out.dump();
}

// Text of the wrong shape gives an empty ledger, not a partial one. The next `update` then enters
// the old versions with the current time, so the loss keeps them longer and frees none early. A
// key that is not 32 bytes of hex is merely skipped.
Ledger Ledger::read(std::string_view text) {
    // With exceptions turned off, broken text comes back as a discarded value.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return {};
    const auto s = json.find("since");
    const auto f = json.find("freed");
    if (s == json.end() || !s->is_object() || f == json.end() || !f->is_array()) return {};
    Ledger out;
    for (const auto& [key, at] : s->items()) {
        // A negative or fractional time gives up the whole ledger, as it is no usable start for an
        // age.
        if (!at.is_number_unsigned()) return {};
        if (auto root = velkaron_encoding::text::unhex<32>(key)) out.since[*root] = at.get<std::uint64_t>();
    }
    for (const auto& item : *f) {
        if (!item.is_string()) return {};
        if (auto root = velkaron_encoding::text::unhex<32>(item.get_ref<const std::string&>())) out.freed.insert(*root);
    }
    return out;
}

// Writes the whole ledger, readable and writable by its owner only. A failure is just logged: the
// ledger in memory still holds, and the next save carries everything.
void Ledger::save(const fs::path& path) const {
    const std::string body = text();
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (auto written = paths::write_private(path, bytes, S_IRUSR | S_IWUSR); !written) {
        log().warn("cannot save {}: {}", path.string(), written.error().message());
    }
}

std::shared_ptr<Cleaner> Cleaner::load(fs::path path, const Env& env) {
    auto out = std::make_shared<Cleaner>();
    if (auto ms = net::test_setting(env, "VELKARON_TEST_FREE_MIN_AGE_MS")) {
        // The cap at 2^62 keeps the value positive when it becomes a signed count.
        out->min_age = std::chrono::milliseconds(
            static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, std::uint64_t{1} << 62)));
    }
    std::error_code ec;
    // The error code form does not throw; a path that cannot be looked at is treated like a
    // missing file and leaves the ledger empty.
    if (fs::is_regular_file(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in || in.eof()) out->ledger = Ledger::read(text);
    }
    // Moved last, because the reading above still needs the path.
    out->path = std::move(path);
    return out;
}

std::optional<Figures> Cleaner::seen() const {
    std::lock_guard g(figures_mutex);
    return last;
}

Schedule schedule(const Env& env) {
    Clock::duration interval = std::chrono::seconds(3600);
    if (auto ms = net::test_setting(env, "VELKARON_TEST_FREE_INTERVAL_MS")) {
        // The cap keeps the change to clock ticks from overflowing: 2^40 ms is about 1.1e18 ns,
        // below the 9.2e18 a signed 64-bit count can hold.
        interval = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, std::uint64_t{1} << 40)));
    }
    // The first pass comes after a minute at the latest: the default hour gives 60 seconds, a
    // setting of 5000 ms gives 5 seconds for both.
    return {interval, std::min<Clock::duration>(interval, std::chrono::seconds(60))};
}

// Times before 1970 count as 0, and a time in the future gives age 0, so such an object is too
// young unless `min_age` is zero or less. With now at 5000 ms, a time of 4,500,000,000 ns is 4500
// ms; the age of 500 fails a minimum of 1000.
bool old_enough(std::int64_t modified_ns, std::uint64_t now_ms, std::chrono::milliseconds min_age) {
    const std::int64_t modified_ms = modified_ns / 1'000'000;
    const std::uint64_t modified = modified_ms < 0 ? 0 : static_cast<std::uint64_t>(modified_ms);
    const std::uint64_t age = now_ms > modified ? now_ms - modified : 0;
    return age >= static_cast<std::uint64_t>(std::max<std::int64_t>(0, min_age.count()));
}

}  // namespace velkarond::cleanup
