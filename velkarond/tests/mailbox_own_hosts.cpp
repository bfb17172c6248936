// The addresses tried for a reach list: bounded whatever a member writes.

#include <gtest/gtest.h>

#include "space/grant.hpp"
#include "velkarond/mailbox/own_hosts.hpp"

namespace mailbox_own_hosts_test {

namespace mb = velkarond::mailbox;
using velkaron_space::grant::Endpoint;
using velkaron_space::relationship::Reach;

TEST(MailboxOwnHosts, AtMostFourEndpointsOfFourEntriesAreTriedInOrder) {
    // Six entries of five records each; record 1 of every entry names a
    // host by name, which gives no socket address but still counts.
    std::vector<Reach> entries(6);
    for (std::size_t r = 0; r < entries.size(); ++r) {
        entries[r].host.fill(static_cast<std::uint8_t>(r));
        for (int e = 0; e < 5; ++e) {
            const std::string text = e == 1 ? "myhost:" + std::to_string(r) + "0" + std::to_string(e)
                                            : "10.0." + std::to_string(r) + "." + std::to_string(e) + ":4433";
            entries[r].endpoints.push_back(Endpoint::parse(text)->record());
        }
    }
    const auto pairs = mb::addresses(entries);
    std::vector<std::string> got;
    for (const auto& [entry, addr] : pairs) {
        EXPECT_EQ(entry.host[0], static_cast<std::uint8_t>(got.size() / 3));
        got.push_back(velkarond::socket_addr_text(addr));
    }
    std::vector<std::string> want;
    for (int r = 0; r < 4; ++r)
        for (int e : {0, 2, 3}) want.push_back("10.0." + std::to_string(r) + "." + std::to_string(e) + ":4433");
    EXPECT_EQ(got, want);
    EXPECT_TRUE(mb::addresses({}).empty());
}

}  // namespace mailbox_own_hosts_test
