#pragma once
// The threads an on-disk store flushes its files on, kept from one sync to
// the next: a sync of a batch hands each run of paths to a thread that
// waits for work, rather than starting and ending as many threads each time.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velkaron_blob::store {

class FlushPool {
  public:
    // Never more than `most` threads; they start as the work asks for them.
    explicit FlushPool(std::size_t most) : most_(most) {}
    // Waits for the threads; no run may be under way.
    ~FlushPool();
    FlushPool(const FlushPool&) = delete;
    FlushPool& operator=(const FlushPool&) = delete;

    // Calls job(i) once for each i below count, as many at once as there
    // are threads free (the caller's own among them), and returns once all
    // of them have. Safe from several threads at once.
    void run(std::size_t count, const std::function<void(std::size_t)>& job);
    // Runs `task` on a thread of the pool, started for it when none is
    // free, and returns at once; on the caller's own thread when none can
    // start. A task may call run. Tasks posted before the pool's end run
    // to their end first.
    void post(std::function<void()> task);
    // Threads started so far.
    std::size_t threads();

  private:
    struct Work {
        const std::function<void(std::size_t)>* job = nullptr;
        std::size_t count = 0;
        std::size_t next = 0;
        std::size_t left = 0;
    };
    void serve();
    // With the mutex held: runs the next job of `work`, unlocking meanwhile.
    void run_one(std::unique_lock<std::mutex>& lock, Work& work);

    std::size_t most_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // Runs with jobs not yet taken, oldest first.
    std::deque<Work*> queue_;
    // Posted tasks not yet started, oldest first; the runs' jobs go first.
    std::deque<std::function<void()>> posted_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velkaron_blob::store
