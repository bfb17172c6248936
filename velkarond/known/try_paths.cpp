/*
 * Starts a UDP connect for each try and gathers the outcomes in the order of the tries, so the
 * wait is about that of the slowest connect, not their sum.
 */
#include "velkarond/known/try_paths.hpp"


#include "platform/runtime.hpp"

namespace velkarond::known {

asio::awaitable<std::vector<PathTried>> try_paths(Surroundings& hub, std::vector<PathTry> tries) {
    // The connects run side by side; each answers within its own limit.
    std::vector<velkaron_platform::runtime::Task<std::expected<daemon::SessionRef, LinkError>>> running;
    auto here = velkaron_platform::runtime::current();
    std::vector<PathTried> out;
    // Outside a runtime the result is empty, not one failure per try.
    if (!here) co_return out;
    for (const auto& t : tries) {
        running.push_back(here->spawn([&hub, addr = t.addr, key = t.device.key]() {
            return hub.connect(addr, CarrierKind::Udp, key, std::chrono::seconds(3));
        }));
    }
    for (std::size_t i = 0; i < tries.size(); ++i) {
        auto got = co_await running[i].join();
        // A task that ends without a result is reported as a timeout.
        std::expected<daemon::SessionRef, LinkError> outcome =
            got ? std::move(*got) : std::unexpected(LinkError::of(LinkError::Kind::Timeout));
        out.push_back(PathTried{std::move(tries[i].device), tries[i].addr, std::move(outcome)});
    }
    co_return out;
}

}  // namespace velkarond::known
