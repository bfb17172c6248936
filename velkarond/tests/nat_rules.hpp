#pragma once
// The rules of the tests' NAT routers, for nftables: what leaves by the
// outside interface is masqueraded, and every new connection arriving on it
// is dropped after connection tracking, so an unsolicited packet leaves no
// entry behind: a port-restricted NAT. With `random,fully-random` every flow
// gets a port of its own: a symmetric NAT.

#include <string>

namespace nat_rules {

enum class Nat { PortRestricted, Symmetric };

inline std::string ruleset(Nat nat, const std::string& outside) {
    // The filter hooks prerouting at priority 0, after connection tracking
    // (-200): a dropped new packet's entry is never confirmed.
    return "table ip nat {\n"
           "  chain post {\n"
           "    type nat hook postrouting priority srcnat;\n"
           "    oifname \"" + outside + "\" masquerade" + (nat == Nat::Symmetric ? " random,fully-random" : "") +
           "\n  }\n}\n"
           "table ip gate {\n"
           "  chain pre {\n"
           "    type filter hook prerouting priority 0;\n"
           "    iifname \"" + outside + "\" ct state new drop\n"
           "  }\n}\n";
}

}  // namespace nat_rules
