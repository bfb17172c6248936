#include "platform/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace velkaron_platform::blocking_pool {

struct BlockingPool::Shared {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable all_done;
    std::deque<std::move_only_function<void()>> jobs;
    std::vector<std::thread> threads;
    std::size_t max_threads;
    std::chrono::milliseconds idle_limit;
    std::chrono::milliseconds last_idle_limit;
    std::size_t idle = 0;
    std::size_t running = 0;  // threads still inside their loop
    bool stopping = false;
    std::string name;
};

namespace {

void worker(std::shared_ptr<BlockingPool::Shared> s) {
    // The kernel keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
    std::unique_lock lock(s->mutex);
    for (;;) {
        ++s->idle;
        const auto since = std::chrono::steady_clock::now();
        const auto ready = [&] { return s->stopping || !s->jobs.empty(); };
        bool woken = s->work_ready.wait_for(lock, s->idle_limit, ready);
        if (!woken && s->threads.size() == 1 && s->last_idle_limit > s->idle_limit)
            woken = s->work_ready.wait_until(lock, since + s->last_idle_limit, ready);
        --s->idle;
        if (s->stopping) break;
        if (!woken) {
            // Idle too long: the thread takes itself out of the pool and ends
            // on its own, so that no one has to join it.
            const auto self = std::this_thread::get_id();
            const auto it = std::ranges::find_if(s->threads, [&](const std::thread& t) { return t.get_id() == self; });
            if (it != s->threads.end()) {
                it->detach();
                s->threads.erase(it);
                break;
            }
            continue;
        }
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
    --s->running;
    s->all_done.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::string thread_name,
                           std::chrono::milliseconds idle_limit, std::chrono::milliseconds last_idle_limit)
    : shared_(std::make_shared<Shared>()) {
    shared_->max_threads = max_threads == 0 ? 1 : max_threads;
    shared_->idle_limit = idle_limit;
    shared_->last_idle_limit = last_idle_limit;
    shared_->name = std::move(thread_name);
}

BlockingPool::~BlockingPool() {
    shutdown(std::chrono::seconds(10));
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->stopping) {
        lock.unlock();
        job = nullptr;  // dropped outside the lock: its guard may wake a waiter
        return false;
    }
    shared_->jobs.push_back(std::move(job));
    if (shared_->idle < shared_->jobs.size() && shared_->threads.size() < shared_->max_threads) {
        ++shared_->running;
        shared_->threads.emplace_back(worker, shared_);
    }
    shared_->work_ready.notify_one();
    return true;
}

void BlockingPool::shutdown(std::chrono::milliseconds timeout) {
    std::deque<std::move_only_function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(shared_->mutex);
        if (shared_->stopping && shared_->threads.empty()) return;
        shared_->stopping = true;
        dropped.swap(shared_->jobs);
        threads.swap(shared_->threads);
        shared_->work_ready.notify_all();
    }
    dropped.clear();  // reports the unrun work as cancelled
    std::unique_lock lock(shared_->mutex);
    const bool done =
        shared_->all_done.wait_for(lock, timeout, [&] { return shared_->running == 0; });
    lock.unlock();
    for (auto& t : threads) {
        if (done) {
            t.join();
        } else {
            t.detach();  // it keeps the shared state alive until it ends
        }
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads.size();
}

namespace detail {

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace detail

}  // namespace velkaron_platform::blocking_pool
