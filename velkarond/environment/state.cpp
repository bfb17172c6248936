/*
 * Names the port-mapping protocols and gives `Surroundings` its system clock and sleep.
 */
#include "velkarond/environment/state.hpp"

#include "platform/timer.hpp"

namespace velkarond::portmap {

const char* protocol_name(Protocol p) {
    switch (p) {
        case Protocol::Pcp:
            return "PCP";
        case Protocol::NatPmp:
            return "NAT-PMP";
        // Leaves the switch for the shared return, so every path returns a name.
        case Protocol::Upnp:
            break;
    }
    return "UPnP";
}

}  // namespace velkarond::portmap

namespace velkarond::environment {

Surroundings::Surroundings()
    : unix_now([] {
          const auto since = std::chrono::system_clock::now().time_since_epoch();
          // Before 1970 the count is negative, and the unsigned cast would make it huge.
          return since.count() < 0
                     ? std::uint64_t{0}
                     : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
      }),
      sleep([](Clock::duration d) { return velkaron_platform::timer::sleep(d); }) {}

}  // namespace velkarond::environment
