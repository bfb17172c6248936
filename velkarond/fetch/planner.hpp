#pragma once
// The planner of one fetch set: on a blocking-pool thread it walks each
// file's blob index, fetching missing index nodes through a Fetcher, and
// hands the engine the chunks the store lacks, one message per file.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/channel.hpp"
#include "velkarond/fetch/ranked_runs.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::fetch {

struct ListedChunk {
    sched::Key32 id{};
    std::uint64_t size = 0;
    Rank rank{};
};
// One file's missing chunks; none when they could not be listed.
struct Listed {
    std::size_t index = 0;
    std::optional<std::vector<ListedChunk>> chunks;
};

inline constexpr std::size_t LISTED_QUEUE = 64;

struct Ranked {
    File file;
    Rank rank{};
};

// Runs on a thread that may block; `sent` is called after each message
// that went. Ends at the stop signal, when the receiving end is gone, or
// after the last file.
void plan_files(const std::shared_ptr<daemon::Daemon>& hub, velkaron_platform::channel::Sender<Listed> out,
                const std::optional<sched::Key32>& owner, const std::vector<Ranked>& files,
                const sched::Key32& key, const std::function<void()>& sent);

}  // namespace velkarond::fetch
