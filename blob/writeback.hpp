#pragma once
// Write-back started off the writers' threads: a put hands over the
// descriptor of a temp file it has written, and one thread of this queue
// asks the system to start writing the file's bytes out, then closes it.
// Asking can wait for the disk's queue, which is why no writer does it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/file_ops.hpp"

namespace velkaron_blob::store {

// Descriptors waiting at most; past it a put closes its file itself and
// leaves the bytes to the next flush.
inline constexpr std::size_t WRITEBACK_QUEUE = 64;

class WritebackQueue {
  public:
    explicit WritebackQueue(velkaron_platform::file_ops::FileOps& ops) : ops_(ops) {}
    // Closes every descriptor still waiting.
    ~WritebackQueue();
    WritebackQueue(const WritebackQueue&) = delete;
    WritebackQueue& operator=(const WritebackQueue&) = delete;

    // Takes `fd` and answers true, or answers false and leaves it to the
    // caller when the queue is full. The thread starts at the first offer.
    bool offer(int fd);

  private:
    void run(const std::stop_token& stop);

    velkaron_platform::file_ops::FileOps& ops_;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<int> fds_;
    // Last, so it is joined before the queue it drains goes.
    std::jthread thread_;
};

}  // namespace velkaron_blob::store
