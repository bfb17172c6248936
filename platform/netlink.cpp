/*
 * Asks the kernel for its tables over rtnetlink and turns the answers into rows; apart from that,
 * a second kind of socket listens for change notices. `routes` and `neighbours` hand `dump` a
 * reader that appends to their vector, and `dump` feeds it one datagram at a time until it reports
 * an error or the end. Both readers go through `messages`, which walks the netlink messages, and
 * `attributes`, which walks what follows each fixed header. `Changes` owns its socket and shares
 * no state with the dumps.
 */
#include "platform/netlink.hpp"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace velkaron_platform::netlink {

namespace {

// Reads errno, so it must run before any other call can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code malformed() { return std::make_error_code(std::errc::bad_message); }

// Copies a header out of possibly unaligned bytes.
template <class T>
T header_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    T out{};
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return out;
}

// Walks the route attributes of one message body from `at`, calling
// `take(type, payload)` for each well-formed one.
template <class Take>
bool attributes(std::span<const std::uint8_t> body, std::size_t at, Take&& take) {
    while (at + sizeof(rtattr) <= body.size()) {
        const auto a = header_at<rtattr>(body, at);
        // Checked before the subtraction below, which would wrap for a length under the header's,
        // and before the step, where a length of 0 would never advance.
        if (a.rta_len < sizeof(rtattr) || at + a.rta_len > body.size()) return false;
        take(a.rta_type, body.subspan(at + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
        // Attributes start on 4-byte boundaries: one of length 6 has 2 payload bytes, and the next
        // begins 8 bytes on.
        at += RTA_ALIGN(a.rta_len);
    }
    return true;
}

// Walks the messages of one reply buffer, handing each body of `type` to `row`.
template <class Row>
Parsed messages(std::span<const std::uint8_t> bytes, std::uint16_t type, Row&& row) {
    // Returned with neither `done` nor `error` set, it means that the dump goes on in another
    // datagram.
    Parsed parsed;
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= bytes.size()) {
        const auto h = header_at<nlmsghdr>(bytes, at);
        if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > bytes.size()) {
            parsed.error = malformed();
            return parsed;
        }
        const auto body = bytes.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
        if (h.nlmsg_type == NLMSG_DONE) {
            parsed.done = true;
            return parsed;
        }
        if (h.nlmsg_type == NLMSG_ERROR) {
            if (body.size() < sizeof(int)) {
                parsed.error = malformed();
                return parsed;
            }
            // A code of 0 is an acknowledgement and the walk goes on; -13 becomes system error 13
            // (EACCES). The smallest int is ruled out because negating it overflows.
            const int code = header_at<int>(body, 0);
            if (code != 0) {
                // The kernel answers a negative errno; anything else is no answer of its.
                const bool errno_like = code < 0 && code != std::numeric_limits<int>::min();
                parsed.error = errno_like ? std::error_code(-code, std::system_category()) : malformed();
                return parsed;
            }
        } else if (h.nlmsg_type == type) {
            // `row` answers false only for a malformed body; a row that is merely unwanted answers
            // true, so one skipped row does not end the dump.
            if (!row(body)) {
                parsed.error = malformed();
                return parsed;
            }
        }
        at += NLMSG_ALIGN(h.nlmsg_len);
    }
    return parsed;
}

// The payload must hold at least 4 bytes; callers check its size first.
Ipv4 ipv4_of(std::span<const std::uint8_t> payload) {
    Ipv4 out{};
    std::memcpy(out.data(), payload.data(), 4);
    return out;
}

// Asks the kernel for the interface's flags through a throwaway socket. Any failure, such as an
// interface that has just vanished, answers false, so `read_routes` keeps the row.
bool interface_is_loopback(std::uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(index, name) == nullptr) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name, sizeof(request.ifr_name));
    const bool loopback = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK) != 0;
    ::close(fd);
    return loopback;
}

// One dump request of `type` for IPv4 and its whole answer, message buffer
// by message buffer, each handed to `read` until it reports the end.
template <class Read>
std::error_code dump(std::uint16_t type, const void* payload, std::size_t payload_len, Read&& read) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return last_error();
    // Closes the socket on every return below. An error from `last_error` is built before this
    // destructor runs, so close cannot disturb its errno.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Shared by all dumps and atomic, so calls on different threads draw different numbers.
    static std::atomic<std::uint32_t> sequence{1};
    const std::uint32_t seq = sequence.fetch_add(1);
    std::vector<std::uint8_t> request(NLMSG_SPACE(payload_len), 0);
    nlmsghdr h{};
    // The length counts the header and the payload without tail padding, while the buffer has room
    // for the padding too: a 12-byte payload after the 16-byte header gives 28.
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload_len));
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h.nlmsg_seq = seq;
    std::memcpy(request.data(), &h, sizeof h);
    std::memcpy(request.data() + NLMSG_HDRLEN, payload, payload_len);
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.data(), h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return last_error();

    // A dump answer comes in datagrams of at most a page or so; 32 KiB holds
    // any of them whole.
    std::vector<std::uint8_t> buffer(32768);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // Nothing more can be read and no end was reported, so the rows so far may be incomplete.
        if (n == 0) return malformed();
        const Parsed parsed = read(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        if (parsed.error) return parsed.error;
        if (parsed.done) return {};
    }
}

}  // namespace

Parsed read_routes(std::span<const std::uint8_t> bytes, std::vector<RouteRow>& out,
                   const std::function<bool(std::uint32_t)>& is_loopback) {
    return messages(bytes, RTM_NEWROUTE, [&](std::span<const std::uint8_t> body) {
        if (body.size() < sizeof(rtmsg)) return false;
        const auto m = header_at<rtmsg>(body, 0);
        RouteRow row;
        // The header's table field has only 8 bits; RTA_TABLE, when present, carries the full
        // number and replaces it below.
        std::uint32_t table = m.rtm_table;
        bool well_formed = attributes(body, NLMSG_ALIGN(sizeof(rtmsg)),
                                      [&](unsigned type, std::span<const std::uint8_t> p) {
            switch (type) {
                case RTA_DST:
                    if (p.size() == 4) row.destination = ipv4_of(p);
                    break;
                case RTA_GATEWAY:
                    if (p.size() == 4) row.gateway = ipv4_of(p);
                    break;
                case RTA_PRIORITY:
                    if (p.size() == 4) std::memcpy(&row.metric, p.data(), 4);
                    break;
                case RTA_OIF:
                    if (p.size() == 4) std::memcpy(&row.interface, p.data(), 4);
                    break;
                case RTA_TABLE:
                    if (p.size() == 4) std::memcpy(&table, p.data(), 4);
                    break;
                default:
                    break;
            }
        });
        if (!well_formed) return false;
        if (m.rtm_family != AF_INET || m.rtm_dst_len > 32 || table != RT_TABLE_MAIN ||
            m.rtm_type != RTN_UNICAST)
            return true;
        // Last of the filters, since the lookup `routes` passes in makes several system calls per
        // row. An empty function turns the filter off, and a row without an interface is kept.
        if (row.interface != 0 && is_loopback && is_loopback(row.interface)) return true;
        row.prefix_len = m.rtm_dst_len;
        out.push_back(row);
        return true;
    });
}

Parsed read_neighbours(std::span<const std::uint8_t> bytes, std::vector<NeighbourRow>& out) {
    return messages(bytes, RTM_NEWNEIGH, [&](std::span<const std::uint8_t> body) {
        if (body.size() < sizeof(ndmsg)) return false;
        const auto m = header_at<ndmsg>(body, 0);
        std::optional<Ipv4> address;
        std::optional<Hardware> hardware;
        bool well_formed = attributes(body, NLMSG_ALIGN(sizeof(ndmsg)),
                                      [&](unsigned type, std::span<const std::uint8_t> p) {
            if (type == NDA_DST && p.size() == 4) address = ipv4_of(p);
            if (type == NDA_LLADDR) {
                if (p.size() == 6) {
                    Hardware h{};
                    std::memcpy(h.data(), p.data(), 6);
                    hardware = h;
                } else {
                    // A hardware address that is not 6 bytes long leaves the entry without one, so
                    // it is dropped below.
                    hardware.reset();
                }
            }
        });
        if (!well_formed) return false;
        // The state is a bit mask, and one of these bits is enough. Entries still being resolved
        // or failed have none of them.
        constexpr std::uint16_t usable =
            NUD_PROBE | NUD_DELAY | NUD_STALE | NUD_REACHABLE | NUD_PERMANENT;
        if (m.ndm_family != AF_INET || (m.ndm_state & usable) == 0 || !address || !hardware)
            return true;
        if (*hardware == Hardware{}) return true;
        out.push_back({*address, *hardware});
        return true;
    });
}

std::expected<std::vector<RouteRow>, std::error_code> routes() {
    rtmsg m{};
    m.rtm_family = AF_INET;
    std::vector<RouteRow> out;
    // `out` gathers rows over all datagrams of the dump; if a later one fails, the rows already
    // read are discarded with it.
    const auto error = dump(RTM_GETROUTE, &m, sizeof m, [&](std::span<const std::uint8_t> b) {
        return read_routes(b, out, interface_is_loopback);
    });
    if (error) return std::unexpected(error);
    return out;
}

std::expected<std::vector<NeighbourRow>, std::error_code> neighbours() {
    ndmsg m{};
    m.ndm_family = AF_INET;
    std::vector<NeighbourRow> out;
    const auto error = dump(RTM_GETNEIGH, &m, sizeof m,
                            [&](std::span<const std::uint8_t> b) { return read_neighbours(b, out); });
    if (error) return std::unexpected(error);
    return out;
}

// Only opens a socket and sends no request, so true does not promise that a dump will succeed.
bool available() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<Changes> Changes::open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    // Address notices are joined for IPv4 and IPv6, route notices for IPv4 only.
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return Changes(fd);
}

// The source is left with -1, so only one object closes the descriptor.
Changes::Changes(Changes&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Changes& Changes::operator=(Changes&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the new one replaces it; the self-assignment
        // check keeps that from closing the one being kept.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Changes::~Changes() {
    if (fd_ >= 0) ::close(fd_);
}

bool Changes::moved() {
    // A moved-from object has no way to know, so it reports a change.
    if (fd_ < 0) return true;
    bool moved = false;
    // A notice longer than this is cut short, which does no harm: its content is never looked at,
    // and recv removes the whole datagram.
    std::array<std::uint8_t, 8192> buffer;
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            moved = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The queue is drained, the normal way out: three waiting notices give a single true, and
        // the next call starts from an empty queue.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return moved;
        // Notices lost while nobody read: what they said is not known.
        if (n < 0 && errno == ENOBUFS) {
            moved = true;
            continue;
        }
        // Any other failure counts as a change, so a caller reads the tables again rather than
        // relying on old ones.
        return true;
    }
}

}  // namespace velkaron_platform::netlink
