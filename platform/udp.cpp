#include "platform/udp.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

#include "platform/timer.hpp"

namespace velkaron_platform::udp {

namespace {

// Completions as (error, values...) tuples: errors here are values, not exceptions.
using TupleToken = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
const TupleToken tuple_token{asio::use_awaitable};

// Errors handed out are in the system's own category (compare them with
// std::errc); Asio reports the same numbers under a category of its own.
inline std::error_code system_error_of(std::error_code ec) {
    if (ec.category() == asio::error::get_system_category()) {
        return {ec.value(), std::system_category()};
    }
    return ec;
}

}  // namespace

namespace {

// Messages per system call: larger batches are cut into pieces of this size.
constexpr std::size_t max_batch = 64;

std::error_code last_error() {
    return {errno, std::system_category()};
}

bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

std::error_code closed_error() {
    return std::make_error_code(std::errc::bad_file_descriptor);
}

template <class Option>
void set_option(asio::ip::udp::socket& s, const Option& o, std::error_code& ec) {
    if (!ec) s.set_option(o, ec);
}

}  // namespace

RecvBatch::RecvBatch(std::size_t slots, std::size_t slot_size)
    : slot_size_(slot_size),
      storage_(slots * slot_size),
      iov_(slots),
      names_(slots),
      headers_(slots) {
    for (std::size_t i = 0; i < slots; ++i) {
        iov_[i].iov_base = storage_.data() + i * slot_size;
        iov_[i].iov_len = slot_size;
    }
    prepare();
}

void RecvBatch::prepare() {
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        auto& h = headers_[i].msg_hdr;
        std::memset(&headers_[i], 0, sizeof(headers_[i]));
        h.msg_name = &names_[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &iov_[i];
        h.msg_iovlen = 1;
    }
    count_ = 0;
}

std::span<const std::uint8_t> RecvBatch::data(std::size_t i) const {
    const std::size_t len = std::min<std::size_t>(headers_[i].msg_len, slot_size_);
    return {storage_.data() + i * slot_size_, len};
}

Endpoint RecvBatch::source(std::size_t i) const {
    Endpoint ep;
    const std::size_t len = std::min<std::size_t>(headers_[i].msg_hdr.msg_namelen, ep.capacity());
    std::memcpy(ep.data(), &names_[i], len);
    ep.resize(len);
    return ep;
}

bool RecvBatch::truncated(std::size_t i) const {
    return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

Socket::Socket(asio::ip::udp::socket s, Endpoint local)
    : socket_(std::move(s)), fd_(socket_.native_handle()), local_(local) {}

Socket::~Socket() {
    std::error_code ignored;
    socket_.close(ignored);
}

std::expected<std::shared_ptr<Socket>, std::error_code> Socket::bind(
    const asio::any_io_executor& ex, const Endpoint& local, const Options& options) {
    asio::ip::udp::socket s(ex);
    std::error_code ec;
    s.open(local.protocol(), ec);
    if (local.address().is_v6() && options.v6_only) {
        set_option(s, asio::ip::v6_only(*options.v6_only), ec);
    }
    if (options.reuse_address) set_option(s, asio::socket_base::reuse_address(true), ec);
    if (options.receive_buffer) {
        set_option(s, asio::socket_base::receive_buffer_size(*options.receive_buffer), ec);
    }
    if (options.send_buffer) {
        set_option(s, asio::socket_base::send_buffer_size(*options.send_buffer), ec);
    }
    if (!ec) s.bind(local, ec);
    Endpoint bound;
    if (!ec) bound = s.local_endpoint(ec);
    if (ec) return std::unexpected(system_error_of(ec));
    return std::shared_ptr<Socket>(new Socket(std::move(s), bound));
}

std::expected<std::size_t, std::error_code> Socket::try_receive_batch(RecvBatch& batch) {
    if (is_closed()) return std::unexpected(closed_error());
    batch.prepare();
    for (;;) {
        const int n =
            ::recvmmsg(fd_, batch.headers_.data(), static_cast<unsigned>(batch.headers_.size()),
                       MSG_DONTWAIT, nullptr);
        if (n >= 0) {
            batch.count_ = static_cast<std::size_t>(n);
            return batch.count_;
        }
        if (errno == EINTR) continue;
        if (would_block(errno))
            return std::unexpected(std::make_error_code(std::errc::operation_would_block));
        return std::unexpected(last_error());
    }
}

asio::awaitable<std::expected<std::size_t, std::error_code>> Socket::receive_batch(
    RecvBatch& batch) {
    for (;;) {
        auto r = try_receive_batch(batch);
        if (r || r.error() != std::errc::operation_would_block) co_return r;
        if (auto ec = co_await wait_readable()) co_return std::unexpected(system_error_of(ec));
    }
}

// A zero-length peek completes once a datagram is queued; unlike a plain
// readiness wait it first looks at the socket, so a datagram that arrived
// just before the wait is never missed.
asio::awaitable<std::error_code> Socket::wait_readable() {
    auto done =
        co_await asio::async_initiate<const TupleToken&, void(std::error_code, std::size_t)>(
            [this](auto handler) {
                std::lock_guard lock(mutex_);
                if (is_closed()) {
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(asio::error::operation_aborted, 0);
                    });
                    return;
                }
                socket_.async_receive(asio::buffer(&peek_byte_, 0), asio::socket_base::message_peek,
                                      std::move(handler));
            },
            tuple_token);
    co_return system_error_of(std::get<0>(done));
}

// Readiness for writing is only looked for after a send found the buffer
// full; the wait is cut short after a millisecond, so room that appeared
// before the wait started costs at most that long.
asio::awaitable<void> Socket::wait_writable() {
    auto wait = [this]() -> asio::awaitable<void> {
        co_await asio::async_initiate<const TupleToken&, void(std::error_code)>(
            [this](auto handler) {
                std::lock_guard lock(mutex_);
                if (is_closed()) {
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(asio::error::operation_aborted);
                    });
                    return;
                }
                socket_.async_wait(asio::socket_base::wait_write, std::move(handler));
            },
            tuple_token);
    };
    co_await timer::timeout(std::chrono::milliseconds(1), wait());
}

std::error_code Socket::try_send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) {
    if (is_closed()) return closed_error();
    for (;;) {
        const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                   to.data(), static_cast<socklen_t>(to.size()));
        if (n >= 0) return {};
        if (errno == EINTR) continue;
        if (would_block(errno)) return std::make_error_code(std::errc::operation_would_block);
        return last_error();
    }
}

asio::awaitable<std::error_code> Socket::send_to(std::span<const std::uint8_t> bytes,
                                                 const Endpoint& to) {
    for (;;) {
        auto ec = try_send_to(bytes, to);
        if (ec != std::errc::operation_would_block) co_return ec;
        co_await wait_writable();
    }
}

BatchResult Socket::try_send_batch(std::span<const Outgoing> batch) {
    BatchResult result;
    if (is_closed()) {
        result.error = batch.empty() ? std::error_code{} : closed_error();
        return result;
    }
    mmsghdr headers[max_batch];
    iovec iov[max_batch];
    while (result.sent < batch.size()) {
        const std::size_t n = std::min(max_batch, batch.size() - result.sent);
        for (std::size_t i = 0; i < n; ++i) {
            const Outgoing& o = batch[result.sent + i];
            iov[i].iov_base = const_cast<std::uint8_t*>(o.bytes.data());
            iov[i].iov_len = o.bytes.size();
            std::memset(&headers[i], 0, sizeof(headers[i]));
            headers[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(o.to.data()));
            headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(o.to.size());
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent =
            ::sendmmsg(fd_, headers, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            result.error = would_block(errno)
                               ? std::make_error_code(std::errc::operation_would_block)
                               : last_error();
            return result;
        }
        result.sent += static_cast<std::size_t>(sent);
        // A short count means the next message failed; the next call tells why.
    }
    return result;
}

asio::awaitable<BatchResult> Socket::send_batch(std::span<const Outgoing> batch) {
    BatchResult total;
    while (total.sent < batch.size()) {
        auto r = try_send_batch(batch.subspan(total.sent));
        total.sent += r.sent;
        if (!r.error) continue;
        if (r.error != std::errc::operation_would_block) {
            total.error = r.error;
            co_return total;
        }
        co_await wait_writable();
    }
    co_return total;
}

void Socket::close() {
    std::lock_guard lock(mutex_);
    if (closed_.exchange(true)) return;
    std::error_code ignored;
    socket_.cancel(ignored);
}

namespace {

std::error_code set_int(Socket& socket, int level, int name, int value) {
    if (::setsockopt(socket.native_handle(), level, name, &value, sizeof value) != 0) {
        return last_error();
    }
    return {};
}

in_addr in_addr_of(const asio::ip::address_v4& a) {
    in_addr out{};
    out.s_addr = htonl(a.to_uint());
    return out;
}

}  // namespace

std::error_code join_group_v4(Socket& socket, const asio::ip::address_v4& group,
                              const asio::ip::address_v4& interface) {
    ip_mreq req{};
    req.imr_multiaddr = in_addr_of(group);
    req.imr_interface = in_addr_of(interface);
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
        return last_error();
    }
    return {};
}

std::error_code set_multicast_loop_v4(Socket& socket, bool on) {
    return set_int(socket, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

std::error_code set_multicast_ttl_v4(Socket& socket, int ttl) {
    return set_int(socket, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

std::error_code set_multicast_interface_v4(Socket& socket, const asio::ip::address_v4& interface) {
    const in_addr a = in_addr_of(interface);
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) {
        return last_error();
    }
    return {};
}

std::error_code set_multicast_all_v4(Socket& socket, bool on) {
#ifdef IP_MULTICAST_ALL
    return set_int(socket, IPPROTO_IP, IP_MULTICAST_ALL, on ? 1 : 0);
#else
    (void)socket;
    (void)on;
    return {};
#endif
}

}  // namespace velkaron_platform::udp
