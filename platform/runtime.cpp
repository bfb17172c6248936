#include "platform/runtime.hpp"

#include <pthread.h>
#include <time.h>

#include <asio/multiple_exceptions.hpp>
#include <condition_variable>

namespace velkaron_platform::runtime {

namespace {

thread_local std::weak_ptr<detail::Core> current_core;

// Destroys every handler still queued or waiting in a stopped context, and
// with them the coroutine frames they own, as the context's own destruction
// would. A task holding an object that holds a handle to its runtime would
// otherwise keep both alive for ever: the handle keeps the context, and the
// context keeps the task. The context's shutdown is protected; a class
// derived from it may name it.
struct Dropper : asio::io_context {
    static void drop_unfinished(asio::io_context& context) { (context.*&Dropper::shutdown)(); }
};

}  // namespace

namespace detail {

void TaskCore::abort() {
    if (is_finished()) return;
    abort_requested.store(true);
    // The signal belongs to the task's strand: emitting there keeps the
    // cancellation in order with the task's own steps.
    asio::dispatch(strand, [self = shared_from_this()] {
        if (!self->is_finished()) self->signal.emit(asio::cancellation_type::terminal);
    });
}

void TaskCore::cancel(std::uint64_t id) {
    std::optional<waiters::Wake> w;
    {
        std::lock_guard lock(mutex);
        w = joiners.remove(id);
    }
    if (w) (*w)(asio::error::operation_aborted);
}

void TaskCore::mark_finished_and_wake(std::unique_lock<std::mutex>& lock) {
    finished.store(true, std::memory_order_release);
    auto all = joiners.take_all();
    lock.unlock();
    waiters::wake_all(all);
    if (auto r = registry.lock()) r->remove(registry_id);
}

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool is_aborted(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& ex) {
        return ex.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& ex) {
        // Every branch of a race threw: asio passes on the first.
        const auto first = ex.first_exception();
        return first && is_aborted(first);
    } catch (...) {
        return false;
    }
}

std::uint64_t Registry::add(std::weak_ptr<TaskCore> t) {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    ++arming_;
    const std::uint64_t id = next_++;
    tasks_.emplace(id, std::move(t));
    return id;
}

void Registry::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
}

void Registry::armed() {
    {
        std::lock_guard lock(mutex_);
        --arming_;
    }
    all_armed_.notify_all();
}

std::vector<std::shared_ptr<TaskCore>> Registry::live() const {
    std::lock_guard lock(mutex_);
    return live_locked();
}

std::vector<std::shared_ptr<TaskCore>> Registry::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    all_armed_.wait(lock, [this] { return arming_ == 0; });
    return live_locked();
}

std::vector<std::shared_ptr<TaskCore>> Registry::live_locked() const {
    std::vector<std::shared_ptr<TaskCore>> out;
    out.reserve(tasks_.size());
    for (const auto& [id, weak] : tasks_) {
        if (auto t = weak.lock()) out.push_back(std::move(t));
    }
    return out;
}

std::size_t Registry::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

Core::Core(std::size_t threads, const std::string& name)
    : context(static_cast<int>(threads)), blocking(64, name + "-block") {}

}  // namespace detail

namespace {

using SpreadClock = std::chrono::steady_clock;

// The first thread runs the loop alone until it has had handlers to run
// without a pause this long, and spent at least half of it on a processor
// (a thread the machine's load held up is not short of help); then one
// resting thread joins it, and another each time as long again.
constexpr auto SPREAD_AFTER = std::chrono::milliseconds(2);
// A thread that joined goes back to rest once the loop left it idle this long.
constexpr auto HELPER_IDLE = std::chrono::milliseconds(100);

std::chrono::nanoseconds thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The first thread: runs handlers one at a time, to see how long the loop
// has had work without a pause. A handler that holds it longer than the
// watch's bound, running or waiting, brings a thread in through the watch.
void keep(asio::io_context& context, detail::Spread& spread, detail::LoopWatch& watch) {
    auto since = SpreadClock::now();
    auto since_cpu = thread_cpu();
    for (;;) {
        if (context.poll_one() == 0) {
            watch.idle();
            if (context.stopped() || context.run_one() == 0) return;
            since = SpreadClock::now();
            since_cpu = thread_cpu();
            continue;
        }
        const auto now = SpreadClock::now();
        if (now - since >= SPREAD_AFTER) {
            const auto cpu = thread_cpu();
            if (cpu - since_cpu >= SPREAD_AFTER / 2) spread.want();
            since = now;
            since_cpu = cpu;
        }
    }
}

// Any other thread: rests until the first one wants it, then runs the loop
// until it finds nothing to do for a while.
void help(asio::io_context& context, detail::Spread& spread) {
    while (spread.rest()) {
        while (context.run_one_for(HELPER_IDLE) > 0) {
        }
        spread.leave();
        if (context.stopped()) return;
    }
}

}  // namespace

namespace detail {

void Spread::want() {
    if (resting_.load(std::memory_order_relaxed) == 0) return;
    {
        std::lock_guard lock(mutex_);
        if (wanted_ >= resting_.load(std::memory_order_relaxed)) return;
        ++wanted_;
    }
    woken_.notify_one();
}

bool Spread::rest() {
    std::unique_lock lock(mutex_);
    resting_.fetch_add(1, std::memory_order_relaxed);
    woken_.wait(lock, [this] { return wanted_ > 0 || closed_; });
    resting_.fetch_sub(1, std::memory_order_relaxed);
    if (closed_) return false;
    --wanted_;
    joined_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Spread::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    woken_.notify_all();
}

}  // namespace detail

Runtime::Runtime(std::size_t threads, std::string thread_name) {
    if (threads == 0) threads = 1;
    core_ = std::make_shared<detail::Core>(threads, thread_name);
    work_.emplace(core_->context.get_executor());
    running_->store(threads);
    if (threads > 1) core_->watch = std::make_unique<detail::LoopWatch>(threads, core_->spread, thread_name);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([core = core_, name = thread_name, running = running_, i, threads] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            current_core = core;
            if (core->watch) detail::handler_slot = &core->watch->slot(i);
            if (threads == 1) {
                core->context.run();
            } else if (i == 0) {
                keep(core->context, core->spread, *core->watch);
                // The loop stopped or ran out of work: the resting threads end too.
                core->spread.close();
            } else {
                help(core->context, core->spread);
            }
            detail::handler_slot = nullptr;
            current_core.reset();
            running->fetch_sub(1);
            running->notify_all();
        });
    }
}

Runtime::~Runtime() {
    shutdown(std::chrono::seconds(2));
}

void Runtime::shutdown(std::chrono::milliseconds timeout) {
    std::lock_guard guard(shutdown_mutex_);
    if (!work_) return;
    for (auto& t : core_->registry->close()) t->abort();
    work_.reset();
    // The threads return from run() once nothing is left to do; give the
    // aborted tasks until the deadline to get there.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t left = running_->load();
        if (left == 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    core_->context.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (core_->watch) core_->watch->stop();
    // An abort still queued at the deadline never ran, and a task waiting on
    // one of our primitives is in no queue of the context. With no thread left
    // on the context, no strand runs, so each unfinished task's signal is
    // emitted here: such a task is woken into the stopped context and dropped
    // with it below, rather than left waiting, with all it holds, for good.
    for (auto& t : core_->registry->live()) {
        if (!t->is_finished()) t->signal.emit(asio::cancellation_type::terminal);
    }
    // The blocking jobs still running post their results into the stopped
    // context; then everything the aborted tasks left there is dropped, so
    // what they held does not outlive the runtime.
    core_->blocking.shutdown(timeout);
    Dropper::drop_unfinished(core_->context);
}

asio::io_context& Handle::context() const {
    return core_->context;
}

Executor Handle::executor() const {
    return core_->context.get_executor();
}

detail::TaskStrand Handle::make_strand() const {
    return detail::TaskStrand(detail::LoopExecutor(core_->context.get_executor()));
}

std::optional<Handle> current() {
    if (auto c = current_core.lock()) return Handle(std::move(c));
    return std::nullopt;
}

}  // namespace velkaron_platform::runtime
