// A visit to a scripted host on 127.0.0.1: a link endpoint on UDP that
// knows the token's secret, and a bare TCP listener on the same port that
// only counts who calls. An attempt over UDP that the host closes is not
// tried again over TCP; one that gets no answer is.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "link/endpoint.hpp"
#include "space/grant.hpp"
#include "velkarond/mailbox/visit.hpp"
#include "velkarond/tests/nat_pair.hpp"

namespace mailbox_scripted_host_test {

using namespace own_devices;
namespace mb = velkarond::mailbox;
using velkaron_space::relationship::Reach;

// Knows no device: no proof is vouched for.
struct NoDirectory final : velkaron_link::directory::PeerDirectory {
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(const Key32&) const override {
        return std::nullopt;
    }
    bool verify_device(const Key32&, const Key32&, const Key32&) const override { return false; }
};

// A listening TCP socket on 127.0.0.1 at `port` (0: any); -1 when it cannot bind.
int tcp_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a connection waits on the listener within `ms`.
bool called(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

class MailboxScriptedHost : public ::testing::Test {
  protected:
    void SetUp() override {
        nat_pair::make_identity({&a});
        ASSERT_TRUE(a.start());
        token.fill(0x21);
        keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(
            velkaron_crypto::hybrid::HybridKeyPair::generate());
    }
    void TearDown() override {
        if (host) host->close();
        if (tcp >= 0) ::close(tcp);
        a.stop();
    }

    // The host's endpoint on UDP, knowing the token's secret but admitting
    // only a device its directory vouches for, and the TCP listener on its
    // port. Without the secret it never answers.
    void start_host(bool knows_token) {
        velkaron_link::endpoint::EndpointConfig config(keys, std::make_shared<NoDirectory>());
        const auto loopback = velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 0);
        // The UDP port is the system's pick, and the same number on TCP may be
        // in use by another test's connection: another pick then, a few times.
        for (int attempt = 0; attempt < 20 && tcp < 0; ++attempt) {
            if (host) host->close();
            host.reset();
            auto bound = a.hub()->runtime.block_on(
                velkaron_link::endpoint::Endpoint::bind(config, loopback, std::nullopt));
            ASSERT_TRUE(bound);
            host.emplace(std::move(*bound));
            port = host->udp_addr()->port;
            tcp = tcp_listener(port);
        }
        ASSERT_GE(tcp, 0) << "the TCP port beside the host's UDP one is taken";
        if (knows_token) {
            const auto secret = velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::Token, token);
            velkaron_link::endpoint::SecretEntry entry(secret.bytes());
            entry.uses.reset();
            // Only someone else's device may come in.
            entry.expect_identity.kind = velkaron_link::conn::IdentityRule::Kind::VouchedIdentity;
            host->add_secret(std::move(entry));
        }
    }
    Reach entry() const {
        Reach r;
        r.host = keys->public_key().x25519();
        r.token = token;
        r.endpoints.push_back(velkaron_space::grant::Endpoint::parse("127.0.0.1:" + std::to_string(port))->record());
        return r;
    }
    std::optional<velkarond::rendezvous::HostVisit> visit() {
        const auto addr = *velkarond::parse_socket_addr("127.0.0.1:" + std::to_string(port));
        return a.hub()->runtime.block_on(mb::at_host(addr, *a.hub(), entry()));
    }

    Device a{"scripted-a"};
    std::shared_ptr<velkaron_crypto::hybrid::HybridKeyPair> keys;
    std::optional<velkaron_link::endpoint::Endpoint> host;
    mb::Token token{};
    std::uint16_t port = 0;
    int tcp = -1;
};

TEST_F(MailboxScriptedHost, AUdpAttemptTheHostClosesIsNotTriedOverTcp) {
    start_host(true);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(visit());
    EXPECT_FALSE(called(tcp, 0)) << "nobody called over TCP";
}

TEST_F(MailboxScriptedHost, AUdpAttemptWithNoAnswerIsTriedOverTcp) {
    start_host(false);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(visit()) << "the listener speaks no link";
    EXPECT_TRUE(called(tcp, 0)) << "the TCP attempt came after UDP's 2 s";
}

}  // namespace mailbox_scripted_host_test
