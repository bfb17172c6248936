#pragma once
// The class of asker a fuzzer's input byte picks, one of each kind of peer:
// own device 0xd1, contact 0x33 with device 0xd1, holder of token {2, 0...}.

#include <cstdint>

#include "velkarond/peers/kind.hpp"

namespace velkarond::fuzzing {

inline daemon::Key32 filled(std::uint8_t b) {
    daemon::Key32 k{};
    k.fill(b);
    return k;
}

inline daemon::PeerKind kind_of(std::uint8_t b) {
    namespace peer = daemon::peer;
    switch (b % 8) {
        case 0: return peer::Own{filled(0xd1)};
        case 1: return peer::PairingAdmin{};
        case 2: return peer::Restoring{};
        case 3: return peer::Proven{};
        case 4: return peer::Contact{filled(0x33), filled(0xd1)};
        case 5: return peer::Inviting{filled(0x34), std::nullopt};
        case 6: return peer::Token{daemon::Token16{2}};
        default: return peer::Stranger{};
    }
}

}  // namespace velkarond::fuzzing
