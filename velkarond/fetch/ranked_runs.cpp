// Cutting and ranking runs.

#include "velkarond/fetch/ranked_runs.hpp"

#include "crypto/derive.hpp"

namespace velkarond::fetch {

namespace {

// Sizes of 3, 2, 5 and 1 MiB give the runs [3, 2], [5] and [1]: the first closes on reaching 5,
// the large item alone, the last at the end of the input.
template <class Item, class Size, class First>
std::vector<Run<Item>> cut(std::span<const Item> items, const sched::Key32& key, Size size, First first) {
    std::vector<Run<Item>> runs;
    std::vector<Item> open;
    std::uint64_t total = 0;
    const auto close = [&] {
        Run<Item> run;
        // The rank is taken before the items are moved out, and `open` must not be empty here; the
        // callers below see to that.
        run.rank = velkaron_crypto::derive::keyed_hash(key, first(open.front()));
        run.items = std::move(open);
        runs.push_back(std::move(run));
        open.clear();
        total = 0;
    };
    for (const auto& item : items) {
        const std::uint64_t n = size(item);
        // Closes the smaller items gathered so far, so that a large one starts its own run.
        if (n >= RUN_BYTES && !open.empty()) close();
        open.push_back(item);
        // Held at the maximum, since a wrapped sum could fall below the limit and leave the run
        // open.
        total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
        if (total >= RUN_BYTES) close();
    }
    if (!open.empty()) close();
    return runs;
}

}  // namespace

std::vector<Run<File>> ranked_runs(std::span<const File> files, const sched::Key32& key) {
    return cut(files, key, [](const File& f) { return f.second.size; },
               [](const File& f) -> const sched::Key32& { return f.second.id; });
}

std::vector<Run<Chunk>> ranked_runs(std::span<const Chunk> chunks, const sched::Key32& key) {
    return cut(chunks, key, [](const Chunk& c) { return c.size; },
               [](const Chunk& c) -> const sched::Key32& { return c.id; });
}

}  // namespace velkarond::fetch
