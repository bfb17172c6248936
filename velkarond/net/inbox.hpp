#pragma once
// Where tasks hand their outcomes back to the one task that owns them: a
// queue behind its lock with a wake-up, and a holder that hands a task's
// outcome back exactly once.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/notify.hpp"

namespace velkarond::net {

template <class T>
struct Inbox {
    std::mutex mutex;
    std::deque<T> done;
    velkaron_platform::notify::Notify ready;

    void put(T d) {
        {
            std::lock_guard g(mutex);
            done.push_back(std::move(d));
        }
        ready.notify_one();
    }
    std::optional<T> take() {
        std::lock_guard g(mutex);
        if (done.empty()) return std::nullopt;
        auto d = std::move(done.front());
        done.pop_front();
        return d;
    }
};

// Hands one record to an inbox exactly once. It is made with the record
// that says the task did not run to its end, which a holder dropped before
// `send` (an exception, or a task dropped unrun) puts; `send` puts that
// record as `fill` completes it instead.
template <class T>
class Once {
  public:
    Once(std::shared_ptr<Inbox<T>> inbox, T unsent) : inbox_(std::move(inbox)), record_(std::move(unsent)) {}
    Once(Once&&) = default;
    Once& operator=(Once&&) = delete;
    ~Once() {
        if (inbox_) inbox_->put(std::move(record_));
    }
    template <class Fill>
    void send(Fill&& fill) {
        auto inbox = std::move(inbox_);
        std::forward<Fill>(fill)(record_);
        inbox->put(std::move(record_));
    }

  private:
    std::shared_ptr<Inbox<T>> inbox_;
    T record_;
};

}  // namespace velkarond::net
