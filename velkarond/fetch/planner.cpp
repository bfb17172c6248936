// Listing the missing chunks of each file of a set.

#include "velkarond/fetch/planner.hpp"

#include <exception>

#include "blob/reader.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/fetch/wanted.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::fetch {

namespace {

// The file's chunks the store lacks, in index order.
std::expected<std::vector<Chunk>, std::string> missing_chunks(velkaron_blob::store::ObjectStore& store,
                                                              velkaron_blob::reader::Fetch& source,
                                                              const BlobRef& blob) {
    // The walk yields index nodes as well as chunks. Nodes are left out, because the walk itself
    // gets them through `source`.
    std::vector<Chunk> all;
    velkaron_blob::reader::BlobReader reader(store, source, blob);
    auto walked = reader.for_each_entry([&](const velkaron_blob::ObjectId& id, velkaron_blob::reader::EntryKind kind,
                                            std::uint64_t size) {
        if (kind == velkaron_blob::reader::EntryKind::Chunk) all.push_back(Chunk{id, size});
    });
    // A walk that breaks off gives no list at all: the engine takes any bytes not listed as held,
    // so a partial list would pass for a nearly complete file.
    if (!walked) return std::unexpected(walked.error().message());
    std::vector<Chunk> out;
    for (const auto& chunk : all) {
        auto held = store.has(chunk.id);
        if (!held) return std::unexpected(held.error().message());
        if (!*held) out.push_back(chunk);
    }
    return out;
}

}  // namespace

// `out` is taken by value, so the sending end goes when this returns, which is how the engine
// learns that no more files will come.
void plan_files(const std::shared_ptr<daemon::Daemon>& hub, velkaron_platform::channel::Sender<Listed> out,
                const std::optional<sched::Key32>& owner, const std::vector<Ranked>& files,
                const sched::Key32& key, const std::function<void()>& sent) {
    auto& store = *hub->net->objects;
    for (std::size_t index = 0; index < files.size(); ++index) {
        if (hub->stopping.get()) return;
        const auto& [file, rank] = files[index];
        const auto& blob = file.second;
        auto source = owner ? Fetcher::from_contact(hub, Priority::Background, *owner)
                            : Fetcher(hub, Priority::Background);
        // Starts with no chunks and is sent even when the listing fails, so that the engine can
        // count the file as failed.
        Listed listed{index, std::nullopt};
        auto missing = missing_chunks(store, source, blob);
        if (!missing) {
            log().debug("{}: cannot list its chunks yet: {}", hex8(blob.id), missing.error());
        } else {
            std::vector<ListedChunk> chunks;
            chunks.reserve(missing->size());
            // A file of 4,194,304 bytes or more has its missing chunks cut into runs with ranks of
            // their own: ten missing chunks of 1 MiB give runs of 4, 4 and 2. A file one byte
            // smaller keeps the rank of its run of files for all its chunks.
            if (blob.size > RUN_BYTES - 1) {
                for (auto& run : ranked_runs(*missing, key)) {
                    for (const auto& c : run.items) chunks.push_back(ListedChunk{c.id, c.size, run.rank});
                }
            } else {
                for (const auto& c : *missing) chunks.push_back(ListedChunk{c.id, c.size, rank});
            }
            listed.chunks = std::move(chunks);
        }
        // The queue is bounded, so this blocks while the engine is behind; false means the
        // receiving end is closed.
        auto sending = out.send(std::move(listed));
        try {
            if (!hub->runtime.block_on(std::move(sending))) return;
        } catch (const std::exception&) {
            return;  // the runtime stopping under the send
        }
        // Called after the send, so that the engine, once woken, finds the message in the queue.
        sent();
    }
}

}  // namespace velkarond::fetch
