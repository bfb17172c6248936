// The introductions service: after every change of the hub's data, one pass
// that passes invitations on, forwards or declines asks to this account and
// takes up the invitations that answer its own asks. It keeps nothing
// between passes: what was done shows in the spaces.

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/timer.hpp"
#include "velkarond/contacts/introductions.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::introductions {

namespace introductions_task {

using namespace std::chrono_literals;

spdlog::logger& log() { return logger("velkarond::introductions"); }

// A burst of changes within this gives one pass.
constexpr std::chrono::milliseconds settle = 300ms;

// The hub is held only for a pass, so a task left waiting never keeps a
// stopped hub.
asio::awaitable<void> run(std::weak_ptr<daemon::Daemon> weak) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<velkaron_platform::watch::Receiver<std::uint64_t>> changes;
    std::optional<velkaron_platform::watch::Receiver<bool>> stop;
    {
        auto hub = weak.lock();
        if (!hub) co_return;
        changes.emplace(hub->changes.subscribe());
        changes->mark_seen();
        stop.emplace(hub->stopping.subscribe());
    }
    for (;;) {
        if (stop->get()) co_return;
        auto woke = co_await (changes->changed() || stop->changed());
        if (woke.index() == 0 && !std::get<0>(woke)) co_return;
        if (stop->get()) co_return;
        co_await velkaron_platform::timer::sleep(contacts::paced(settle));
        changes->mark_seen();
        auto hub = weak.lock();
        if (!hub || hub->stopping.get()) co_return;
        co_await tend(std::move(hub));
    }
}

}  // namespace introductions_task

void start(const std::shared_ptr<daemon::Daemon>& hub) {
    hub->runtime.spawn([weak = std::weak_ptr(hub)] { return introductions_task::run(weak); });
}

asio::awaitable<void> tend(std::shared_ptr<daemon::Daemon> hub) {
    const auto me = contacts::identity(*hub);
    if (!me) co_return;
    const auto records = hub->core()->contacts();
    Pass pass;
    {
        auto core = hub->core();
        pass = plan(*me, records, [&core](const Key32& id) { return core::open_in(core->holders, id); });
    }
    for (auto& [space, ops] : pass.writes) {
        if (auto wrote = hub->write_and_push(space, std::move(ops)); !wrote)
            introductions_task::log().debug("introducing: {}", wrote.error().message());
    }
    for (auto& use : pass.uses) {
        auto used = co_await use_invitation(hub, std::move(use.invitation), std::move(use.name), std::move(use.met));
        if (!used) introductions_task::log().debug("using an introduction's invitation: {}", used.error().message());
    }
}

}  // namespace velkarond::introductions
