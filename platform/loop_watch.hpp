#pragma once
// Watches the loop threads of a runtime for one stuck inside a step of a
// task: waiting on a mutex, in a system call or for another of the loop's
// tasks, or running long. Once every thread in the loop has been inside the
// same step for BOUND, a resting thread is called in, so the loop's other
// tasks (timers, sessions, keep-alives) go on.
//
// While no step runs, nothing here wakes: a kernel timer is set as a thread
// enters a step with none set, and taken back once the first thread finds
// no more work; only a run of steps longer than BOUND wakes the watch's own
// thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkaron_platform::runtime::detail {

class Spread;
class LoopWatch;

// What one loop thread shows its watch: how many steps it began and ended,
// and how deep it is inside one (a step may run another inline). Written
// by its own thread only.
struct HandlerSlot {
    std::atomic<std::uint64_t> steps{0};
    std::atomic<int> depth{0};
    LoopWatch* watch = nullptr;
};

// The slot of the loop thread running here, none on any other thread.
inline thread_local HandlerSlot* handler_slot = nullptr;

void slot_entered(HandlerSlot& slot) noexcept;
void slot_left(HandlerSlot& slot) noexcept;

inline void handler_begins() noexcept {
    HandlerSlot* s = handler_slot;
    if (!s) return;
    s->steps.store(s->steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const int d = s->depth.load(std::memory_order_relaxed);
    s->depth.store(d + 1, std::memory_order_relaxed);
    if (d == 0) slot_entered(*s);
}

inline void handler_ends() noexcept {
    HandlerSlot* s = handler_slot;
    if (!s) return;
    s->steps.store(s->steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const int d = s->depth.load(std::memory_order_relaxed) - 1;
    s->depth.store(d, std::memory_order_relaxed);
    if (d == 0) slot_left(*s);
}

class LoopWatch {
  public:
    static constexpr auto BOUND = std::chrono::milliseconds(10);

    LoopWatch(std::size_t threads, Spread& spread, const std::string& name);
    ~LoopWatch();
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    HandlerSlot& slot(std::size_t thread) { return slots_[thread]; }
    // A loop thread entered a step, or left the last it was in.
    void entered();
    void left() { state_.fetch_sub(1, std::memory_order_release); }
    // The first thread found no work and is about to wait for some.
    void idle();
    // Ends the watch's thread; the loop threads must be gone.
    void stop();

  private:
    void run();
    void check();
    void set_timer(std::chrono::nanoseconds after);
    void arm_locked();

    // The high bit: the kernel timer is set; the rest: the threads inside a
    // step.
    static constexpr std::uint32_t ARMED = 1u << 31;

    Spread& spread_;
    std::unique_ptr<HandlerSlot[]> slots_;
    std::size_t threads_;
    std::atomic<std::uint32_t> state_{0};
    std::mutex mutex_;  // setting or taking back the timer, and seen_
    std::vector<std::uint64_t> seen_;
    int timer_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velkaron_platform::runtime::detail
