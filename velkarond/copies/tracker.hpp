#pragma once
// The copy tracker: every holding device's record, the view of the latest
// round, the checks running now, and the file copies.json that keeps the
// records across restarts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkarond/copies/records.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::copies {

using Key32 = std::array<std::uint8_t, 32>;

// What the latest round learned, kept for display.
struct View {
    // (device key, link key), in plan order.
    std::vector<std::pair<Key32, Key32>> holders;
    std::map<Key32, std::string> names;
    Key32 own{};
    bool keeps_all = false;
    std::uint64_t blobs = 0;
    std::uint64_t eligible = 0;
};

using Records = std::map<Key32, Holder>;

// copies.json: the records, or none when the text is not such a document
// (a member given twice anywhere makes it unreadable). Keys that are not
// 64 hex digits are dropped; of two keys naming one device in different
// cases the first in the file wins.
std::optional<Records> read_records(std::string_view text);
// Pretty-printed with two spaces, keys in byte order, absent values null.
std::string write_records(const Records& records);

class Tracker {
  public:
    // Reads the file; an unreadable or malformed one starts empty.
    static std::shared_ptr<Tracker> load(std::filesystem::path path, Rules rules);
    Tracker(std::filesystem::path path, Rules rules, Records records)
        : path_(std::move(path)), rules_(rules), records_(std::move(records)) {}

    // Writes the file when something changed; a failure is logged and the
    // records are written with the next change.
    void save();
    void begin(const Key32& key);
    // Records a check's result; none (the session closed) only ends its
    // running mark. Logs when the device starts or stops counting as a copy.
    void finish(const Key32& key, std::uint64_t start, const std::optional<Outcome>& outcome);
    void set_view(View view);

    const Rules& rules() const { return rules_; }
    const std::filesystem::path& path() const { return path_; }
    // Whether the device is due at `now` with the factor of its interval.
    bool due(const Key32& key, std::uint64_t now, double factor);

    // Copies taken under the lock.
    std::optional<View> view();
    std::optional<Holder> record(const Key32& key);
    bool running(const Key32& key);
    // The whole state under one hold, for the summary.
    struct Snapshot {
        std::optional<View> view;
        std::set<Key32> running;
        Records records;
    };
    Snapshot snapshot();

  private:
    std::filesystem::path path_;
    Rules rules_;
    std::mutex mutex_;
    std::optional<View> view_;
    std::set<Key32> running_;
    Records records_;
    bool dirty_ = false;
};

// The device's name in the view, else its first 4 bytes in hex.
std::string name_in(const std::optional<View>& view, const Key32& key);

}  // namespace velkarond::copies
