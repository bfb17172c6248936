/*
 * Runs indexed jobs and single tasks on threads that sleep between them. One mutex guards both
 * queues, the counters and each Work, and is released while a job or a pool thread's task runs.
 * run keeps its Work on its own stack, lends it to the threads through queue_ and takes jobs from
 * it as well.
 */
#include "blob/flush_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace velkaron_blob::store {

FlushPool::~FlushPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

std::size_t FlushPool::threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void FlushPool::run_one(std::unique_lock<std::mutex>& lock, Work& work) {
    const std::size_t i = work.next++;
    // A Work leaves the queue as its last index is taken, so whatever serve finds at the front
    // still has a job to give.
    if (work.next == work.count) std::erase(queue_, &work);
    lock.unlock();
    (*work.job)(i);
    lock.lock();
    // Counted under the lock and after the job: until then run cannot return, so the Work on its
    // stack stays alive.
    if (--work.left == 0) done_.notify_all();
}

void FlushPool::serve() {
    pthread_setname_np(pthread_self(), "blob-flush");
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || !posted_.empty(); });
        --idle_;
        if (!queue_.empty()) {
            run_one(lock, *queue_.front());
        } else if (!posted_.empty()) {
            std::function<void()> task = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        } else {
            // Reached only when stopping with both queues empty, so queued work is taken before a
            // thread ends.
            return;
        }
    }
}

void FlushPool::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    // Waiting tasks already claim idle threads: with 2 idle and 2 posted, a third task asks for a
    // new thread.
    if (idle_ <= posted_.size() && threads_.size() < most_) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) {
                lock.unlock();
                task();
                return;
            }
        }
    }
    posted_.push_back(std::move(task));
    wake_.notify_one();
}

void FlushPool::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    Work work{&job, count, 0, count};
    std::unique_lock lock(mutex_);
    queue_.push_back(&work);
    // The caller takes one; the free threads the others, and new ones
    // start for what they cannot take at once.
    const std::size_t others = count - 1;
    // With count 5 and 2 idle threads, 4 jobs are for others, so up to 2 threads are started.
    const std::size_t waiting = std::min(idle_, others);
    for (std::size_t n = others - waiting; n > 0 && threads_.size() < most_; --n) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            break;  // fewer at once; the caller and those running take the rest
        }
    }
    wake_.notify_all();
    while (work.next < work.count) run_one(lock, work);
    done_.wait(lock, [&] { return work.left == 0; });
}

}  // namespace velkaron_blob::store
