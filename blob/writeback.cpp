#include "blob/writeback.hpp"

namespace velkaron_blob::store {

WritebackQueue::~WritebackQueue() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    for (const int fd : fds_) (void)ops_.close(fd);
}

bool WritebackQueue::offer(int fd) {
    {
        std::lock_guard lock(mutex_);
        if (fds_.size() >= WRITEBACK_QUEUE) return false;
        fds_.push_back(fd);
        if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ready_.notify_one();
    return true;
}

void WritebackQueue::run(const std::stop_token& stop) {
    for (;;) {
        int fd = -1;
        {
            std::unique_lock lock(mutex_);
            if (!ready_.wait(lock, stop, [&] { return !fds_.empty(); })) return;
            fd = fds_.front();
            fds_.pop_front();
        }
        // Only a hint: its outcome is not ours, nor is that of closing a
        // file whose bytes were all written.
        (void)ops_.start_writeback(fd);
        (void)ops_.close(fd);
    }
}

}  // namespace velkaron_blob::store
