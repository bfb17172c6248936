// Hosting in a network namespace of the test's own: a restore toward a
// host behind a firewall that drops its port, and the warnings of `host`
// for private addresses of an interface of its own. Both need root.

#include <unistd.h>

#include "platform/tests/netlink_namespace.hpp"
#include "velkarond/tests/host_devices.hpp"

namespace {

using namespace host_test;

// Joins warnings into an indented block, one to a line, for the failure text. An empty list gives
// an empty string, so nothing stands between a heading and what follows it.
std::string lines_of(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "  " + l + "\n";
    return out;
}

// Inside the namespace: loopback up and a host with an identity, hosting at
// its loopback address.
std::string start_host(HostDevice& h, std::string& words) {
    // A new network namespace begins with its loopback interface down, so this has to come before
    // the hub listens there. The shell runs `echo ok` only if `ip` succeeded, so output ending in
    // "ok\n" is the sign of success, and any other output becomes the error.
    const std::string up = run_command("ip link set lo up && echo ok");
    if (!up.ends_with("ok\n")) return "loopback: " + up;
    words = h.make_identity("Desk");
    h.start("Desk");
    table::HostArgs args;
    args.addresses = std::vector<std::string>{h.address()};
    auto hosted = h.ask<table::HostReply>(args, "host");
    if (!hosted) return "host: " + hosted.error().text;
    // Empty text means success here and in the test bodies; any other text is the failure to
    // report.
    return {};
}

TEST(HostNamespace, FirewallDropsTheHostsPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The body reports through its returned string, which is judged after in_namespace comes back.
    // A result without a value means the namespace could not be had, which skips the test, while
    // an empty string passes it.
    const auto failed = in_namespace([]() -> std::string {
        HostDevice h("host-h");
        std::string words;
        if (auto e = start_host(h, words); !e.empty()) return e;
        const std::string port = std::to_string(h.port());
        // The rules come after `host` has succeeded, because the port is known only then. Both UDP
        // and TCP to that port are dropped, not rejected, so nothing goes back to the sender: N
        // meets silence, not the refusal that a closed port gives.
        const std::string rules = run_command(
            "nft add table inet cut && nft 'add chain inet cut input { type filter hook input priority 0; }' && "
            "nft add rule inet cut input udp dport " + port + " drop && nft add rule inet cut input tcp dport " +
            port + " drop && echo ok");
        if (!rules.ends_with("ok\n")) return "nft: " + rules;
        HostDevice n("host-n");
        n.start("New");
        const auto k = h.host_key();
        table::RestoreFromHostArgs args;
        args.words = velkaron_crypto::bip39::SecretText(std::string(words));
        args.at = h.address();
        args.key = Bytes(k.begin(), k.end());
        auto r = n.ask<table::RestoreFromHostReply>(args, "restore-from-host");
        const std::string want = "no answer from " + h.address() +
                                 ". Check the address against your recovery sheet, that the device is on, and that no "
                                 "firewall is in the way.";
        if (r) return "the restore went through";
        if (r.error().text != want) return "got \"" + r.error().text + "\"";
        // The right error text is not enough: a restore that failed must also have left N without
        // an identity.
        if (n.hub()->core()->identity) return "N has an identity";
        return {};
    });
    if (!failed) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(*failed, "");
}

// 192.168.1.20 is this device's on an interface of its own; 192.168.1.21 is not.
TEST(HostNamespace, PrivateAddressWarnings) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto failed = in_namespace([]() -> std::string {
        // A veth pair stands in for a LAN card: this kernel may have no dummy links.
        const std::string lan = run_command(
            "ip link add v0 type veth peer name v1 && ip addr add 192.168.1.20/24 dev v0 && ip link set v1 up && "
            "ip link set v0 up && echo ok");
        if (!lan.ends_with("ok\n")) return "veth: " + lan;
        HostDevice h("host-h");
        std::string words;
        if (auto e = start_host(h, words); !e.empty()) return e;
        const std::string port = std::to_string(h.port());
        // The next port up stands for a wrong port at an address that is this device's own.
        const std::string other = std::to_string(h.port() + 1);
        const std::string network_only =
            "every address given is on this network only, so devices elsewhere, yours and your contacts', cannot "
            "reach this one. Give the address the internet sees too, with the port your router forwards here: "
            "`velkaron host --address <this network> --address <public address:port>`.";
        struct Case {
            std::string given;
            std::vector<std::string> warnings;
        };
        const std::vector<Case> cases = {
            {"192.168.1.20:" + port, {network_only}},
            {"192.168.1.20:" + other,
             {"this device listens on port " + port + ", so 192.168.1.20:" + other + " will not reach it.",
              network_only}},
            {"192.168.1.21:" + port,
             {"192.168.1.21:" + port + " is not an address of this device, so a restore will not reach it there.",
              network_only}},
        };
        // Mismatches gather here over all the cases, so one failing case does not hide the next,
        // and an empty result means that every case matched. The same host is asked again each
        // time with one new address.
        std::string out;
        for (const auto& c : cases) {
            table::HostArgs args;
            args.addresses = std::vector<std::string>{c.given};
            auto hosted = h.ask<table::HostReply>(args, "host");
            if (!hosted) {
                out += c.given + ": refused: " + hosted.error().text + "\n";
            } else if (hosted->warnings != c.warnings) {
                out += c.given + ":\n" + lines_of(hosted->warnings) + "wanted:\n" + lines_of(c.warnings);
            }
        }
        return out;
    });
    if (!failed) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(*failed, "");
}

}  // namespace
