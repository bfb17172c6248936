// Two velkarond processes in network namespaces joined over a veth link, as
// the test bed runs them: the seconds from typing a pairing code to both
// device lists agreeing; a catch-up of 10,000 entries (entries a second, and
// bytes on the wire per byte of entries); the daemon's resident memory idle
// and with 1,000 idle control connections. Needs root (says so otherwise).

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/allocator.hpp"
#include "velkarond/tests/devices/world.hpp"

namespace bench_velkarond_devices {
namespace {

using namespace testbed;

// Bytes the device's namespace sent and received on its LAN interface.
std::uint64_t wire_bytes(const Lab& lab, int host, int lan) {
    const auto& space = lab.host_at(host).space;
    const auto& iface = lab.port(host, lan).iface;
    std::uint64_t total = 0;
    for (const char* way : {"rx_bytes", "tx_bytes"}) {
        const std::string command =
            "ip netns exec " + space + " cat /sys/class/net/" + iface + "/statistics/" + way;
        std::FILE* p = ::popen(command.c_str(), "r");
        unsigned long long n = 0;
        if (p != nullptr && std::fscanf(p, "%llu", &n) == 1) total += n;
        if (p != nullptr) ::pclose(p);
    }
    return total;
}

// The bytes of the entries a device holds, as its inspection counts them.
std::uint64_t space_bytes(const Device& d) {
    Heads h(d);
    if (!h.grant()) return 0;
    table::InspectArgs args;
    args.token = *h.token();
    auto shown = d.ask<table::InspectReply>(args);
    if (!shown) return 0;
    std::uint64_t n = 0;
    for (const auto& s : shown->spaces) n += s.bytes;
    return n;
}

// Connections to the control socket that said hello and then stay idle.
std::vector<int> idle_clients(const Device& d, int count) {
    const auto hello = *table::Ask<table::HelloArgs>::encode({});
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, d.socket().c_str(), sizeof a.sun_path - 1);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::uint8_t reply[4096];
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0 || ::recv(fd, reply, sizeof reply, 0) <= 0) {
            std::printf("control connection %d was not answered: %s\n", i, std::strerror(errno));
            ::close(fd);
            break;
        }
        out.push_back(fd);
    }
    return out;
}

int run() {
    if (const auto why = lab_unavailable(); !why.empty()) {
        std::printf("%s\n", why.c_str());
        return 0;
    }
    // Room for the idle connections, in this process and the daemons it starts.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);

    Lab lab;
    const int lan = lab.lan();
    const int desk_host = lab.host("desk", lan), laptop_host = lab.host("laptop", lan);
    if (!lab.ok()) {
        std::printf("%s\n", lab.unavailable().c_str());
        return 1;
    }
    Device desk(lab, desk_host, "desk", lab.port(desk_host, lan).ip + ":7171");
    Device laptop(lab, laptop_host, "laptop", lab.port(laptop_host, lan).ip + ":7171");
    for (Device* d : {&desk, &laptop}) {
        if (auto e = d->start(); !e.empty()) {
            std::printf("%s did not start: %s\n", d->name().c_str(), e.c_str());
            return 1;
        }
    }
    if (auto e = set_up(desk, "Ada"); !e.empty()) {
        std::printf("setup: %s\n", e.c_str());
        return 1;
    }

    auto shown = laptop.ask<table::PairShowReply>(table::PairShowArgs{});
    if (!shown) return 1;
    table::PairTypeArgs typed;
    typed.code = shown->code;
    const auto typed_at = Clock::now();
    if (auto named = desk.ask<table::PairTypeReply>(typed); !named) {
        std::printf("pair-type: %s\n", named.error().text.c_str());
        return 1;
    }
    if (!wait_for([&] { return lists_agree({&desk, &laptop}, 2); }, 60s, 2ms)) {
        std::printf("the device lists did not agree\n");
        return 1;
    }
    std::printf("pairing by code over multicast DNS: %.3f s from pair-type to both lists agreeing\n",
                std::chrono::duration<double>(Clock::now() - typed_at).count());

    // 10,000 entries written while the laptop is stopped, four writers at a time.
    if (auto e = laptop.stop(); !e.empty()) return 1;
    const std::string key = own_key(desk);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; n < 2500; ++n) (void)rename(desk, key, "Desk " + std::to_string(w) + "-" + std::to_string(n));
        });
    }
    for (auto& t : writers) t.join();
    const std::uint64_t entries = entries_held(desk);
    if (auto e = laptop.start(); !e.empty()) return 1;
    const std::uint64_t held_before = entries_held(laptop), bytes_before = space_bytes(laptop);
    const std::uint64_t wire_before = wire_bytes(lab, laptop_host, lan);
    const auto started = Clock::now();
    if (!wait_for([&] { return entries_held(laptop) >= entries; }, 300s, 5ms)) {
        std::printf("the catch-up did not complete\n");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint64_t wire = wire_bytes(lab, laptop_host, lan) - wire_before;
    const std::uint64_t caught = entries_held(laptop) - held_before;
    const std::uint64_t entry_bytes = space_bytes(laptop) - bytes_before;
    std::printf("catch-up of %llu entries (%llu bytes): %.2f s, %.0f entries/s, %.2f bytes on the wire per entry byte\n",
                static_cast<unsigned long long>(caught), static_cast<unsigned long long>(entry_bytes), seconds,
                static_cast<double>(caught) / seconds,
                entry_bytes ? static_cast<double>(wire) / static_cast<double>(entry_bytes) : 0.0);

    // Resident memory once the catch-up has settled, then with idle clients.
    std::this_thread::sleep_for(2s);
    const std::uint64_t idle = laptop.rss_kib();
    auto clients = idle_clients(laptop, 1000);
    std::this_thread::sleep_for(1s);
    const std::uint64_t busy = laptop.rss_kib();
    std::printf("resident memory of the daemon: %llu KiB idle, %llu KiB with %zu idle control connections "
                "(%.1f KiB each)\n",
                static_cast<unsigned long long>(idle), static_cast<unsigned long long>(busy), clients.size(),
                clients.empty() ? 0.0
                                : (static_cast<double>(busy) - static_cast<double>(idle)) / static_cast<double>(clients.size()));
    for (const int fd : clients) ::close(fd);
    (void)desk.stop();
    (void)laptop.stop();
    return 0;
}

}  // namespace
}  // namespace bench_velkarond_devices

int main() {
    velkaron_platform::allocator::tune();
    return bench_velkarond_devices::run();
}
