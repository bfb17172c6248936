#include "platform/loop_watch.hpp"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/runtime.hpp"

namespace velkaron_platform::runtime::detail {

void slot_entered(HandlerSlot& slot) noexcept {
    slot.watch->entered();
}

void slot_left(HandlerSlot& slot) noexcept {
    slot.watch->left();
}

LoopWatch::LoopWatch(std::size_t threads, Spread& spread, const std::string& name)
    : spread_(spread), slots_(new HandlerSlot[threads]), threads_(threads), seen_(threads, 0) {
    for (std::size_t i = 0; i < threads; ++i) slots_[i].watch = this;
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    // Without its timer the runtime could not keep its promise that no
    // handler holds the others.
    if (timer_ < 0) std::abort();
    thread_ = std::thread([this, name] {
        pthread_setname_np(pthread_self(), (name.substr(0, 9) + "-watch").c_str());
        run();
    });
}

LoopWatch::~LoopWatch() {
    stop();
    ::close(timer_);
}

void LoopWatch::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    set_timer(std::chrono::nanoseconds(1));
    thread_.join();
}

void LoopWatch::entered() {
    const std::uint32_t before = state_.fetch_add(1, std::memory_order_acq_rel);
    if (before & ARMED) return;
    std::lock_guard lock(mutex_);
    if (state_.load(std::memory_order_acquire) & ARMED) return;
    arm_locked();
    state_.fetch_or(ARMED, std::memory_order_acq_rel);
}

void LoopWatch::idle() {
    if (state_.load(std::memory_order_acquire) != ARMED) return;
    std::lock_guard lock(mutex_);
    // Under the lock, so that a thread entering a handler after this sets
    // the timer again only once it was taken back.
    std::uint32_t expected = ARMED;
    if (state_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) set_timer({});
}

void LoopWatch::arm_locked() {
    // A thread inside the same handler at the timer's end as now has been
    // in it for the whole bound.
    for (std::size_t i = 0; i < threads_; ++i) seen_[i] = slots_[i].steps.load(std::memory_order_relaxed);
    set_timer(BOUND);
}

void LoopWatch::set_timer(std::chrono::nanoseconds after) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
    ::timerfd_settime(timer_, 0, &spec, nullptr);
}

void LoopWatch::run() {
    for (;;) {
        std::uint64_t expiries = 0;
        const ssize_t n = ::read(timer_, &expiries, sizeof expiries);
        if (n < 0 && errno == EINTR) continue;
        if (stopping_.load()) return;
        check();
    }
}

void LoopWatch::check() {
    std::lock_guard lock(mutex_);
    std::size_t stuck = 0;
    for (std::size_t i = 0; i < threads_; ++i) {
        const std::uint64_t steps = slots_[i].steps.load(std::memory_order_relaxed);
        if (slots_[i].depth.load(std::memory_order_relaxed) > 0 && steps == seen_[i]) ++stuck;
        seen_[i] = steps;
    }
    // The first thread and those that joined it are all held: one more.
    // Spread's mutex is taken inside ours, never the other way.
    if (stuck > 0 && stuck >= 1 + spread_.joined()) spread_.want();
    // The bit changes only under the lock: clear, the first thread took the
    // timer back since it ended.
    std::uint32_t state = state_.load(std::memory_order_acquire);
    if (!(state & ARMED)) return;
    if (state == ARMED && state_.compare_exchange_strong(state, 0, std::memory_order_acq_rel)) return;
    set_timer(BOUND);
}

}  // namespace velkaron_platform::runtime::detail
