// The introductions service: after every change of the hub's data, one pass
// that passes invitations on, forwards or declines asks to this account and
// takes up the invitations that answer its own asks. It keeps nothing
// between passes: what was done shows in the spaces.

#include "velkarond/contacts/introductions.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/after_changes.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::introductions {

namespace introductions_task {

using namespace std::chrono_literals;

spdlog::logger& log() { return logger("velkarond::introductions"); }

// A burst of changes within this gives one pass.
constexpr std::chrono::milliseconds settle = 300ms;

}  // namespace introductions_task

void start(const std::shared_ptr<daemon::Daemon>& hub) {
    hub->runtime.spawn([weak = std::weak_ptr(hub)] {
        return daemon::after_changes(weak, [] { return contacts::paced(introductions_task::settle); }, tend);
    });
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
