#pragma once
// A space's stored entries opened ahead (decrypted, signatures checked) in
// chunks, in order, on worker threads, while the calling thread takes them
// into the space: it waits only for the chunk it has come to, and opens the
// next unclaimed chunk itself rather than wait. Start-up then costs about
// the larger of the opening and the taking in, not their sum.
//
// Each chunk starts from the space's keys and those every chunk opened
// before it carried. Where a chunk misses a key an earlier one carries,
// receiving opens that entry again (an opening stands only where the space
// finds the same key), so the outcome is that of receiving them one by one.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "space/space.hpp"

namespace velkarond::core {

class OpeningAhead {
  public:
    using Space = velkaron_space::space::Space;
    using Opening = velkaron_space::space::Opening;
    using Openings = velkaron_space::space::Openings;
    using SealedEntry = velkaron_space::space::SealedEntry;
    using Keyring = velkaron_space::space::Keyring;
    using KeyPairs = std::span<const velkaron_identity::log::HybridKeyPair>;

    // Entries a chunk holds: small enough that the first is soon ready and
    // the last thread to end waits little for the others, large enough that
    // the one sum that checks a chunk's signatures costs less an entry (it
    // takes a fifth fewer additions an entry than at 256).
    static constexpr std::size_t CHUNK = 1024;

    // Starts opening at once. `key_pairs` must outlive the object.
    OpeningAhead(const Space& space, std::vector<SealedEntry> entries, KeyPairs key_pairs);
    ~OpeningAhead();
    OpeningAhead(const OpeningAhead&) = delete;
    OpeningAhead& operator=(const OpeningAhead&) = delete;

    std::size_t size() const noexcept { return count_; }
    // The i-th entry, opened; waits for (or does) the opening of its chunk.
    Opening& at(std::size_t i);
    // The caller is done with entries up to i: at the last of a chunk, what
    // is left of its openings goes, rather than wait for the whole batch.
    // No entry of that chunk may be asked for again.
    void done(std::size_t i);

  private:
    // Opens the next chunk no one has claimed; false when none is left.
    bool open_next();

    velkaron_space::space::Id32 space_id_;
    KeyPairs key_pairs_;
    std::size_t count_ = 0;
    std::vector<std::vector<SealedEntry>> in_;
    std::vector<Openings> out_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::atomic<std::size_t> next_{0};
    // Guards `learned_`, and the waits for a chunk.
    std::mutex mutex_;
    std::condition_variable opened_;
    Keyring learned_;
    std::vector<std::jthread> workers_;
};

}  // namespace velkarond::core
