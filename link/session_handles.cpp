#include <cstdio>

#include "encoding/varint.hpp"
#include "link/session.hpp"

namespace velkaron_link::session {

namespace {

Instant handles_clock_now() {
    return std::chrono::steady_clock::now();
}

std::string hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (auto x : b) {
        out.push_back(digits[x >> 4]);
        out.push_back(digits[x & 15]);
    }
    return out;
}

IoError io_error(conn::StreamError e) {
    switch (e) {
        case conn::StreamError::ConnectionAborted:
            return IoError::of(IoErrorKind::ConnectionAborted);
        case conn::StreamError::NotConnected:
            return IoError::of(IoErrorKind::NotConnected);
        case conn::StreamError::ConnectionReset:
            return IoError::of(IoErrorKind::ConnectionReset);
        case conn::StreamError::BrokenPipe:
            return IoError::of(IoErrorKind::BrokenPipe);
    }
    return IoError::of(IoErrorKind::NotConnected);
}

// A waker the connection may call with the session lock held: it only
// leaves a permit and posts the waiter.
conn::Waker waker_for(velkaron_platform::notify::Notify n) {
    return [n = std::move(n)]() mutable { n.notify_one(); };
}

// Runs a connection operation that may raise events, and hands the events
// to the endpoint after the lock is released.
template <class F>
auto with_events(SessionInner& inner, F&& f) {
    std::vector<conn::ConnEvent> events;
    if constexpr (std::is_void_v<decltype(f(std::declval<conn::Conn&>()))>) {
        {
            auto g = inner.lock();
            f(*g);
            events = g->take_events();
        }
        inner.handle_events(std::move(events));
    } else {
        auto result = [&] {
            auto g = inner.lock();
            auto r = f(*g);
            events = g->take_events();
            return r;
        }();
        inner.handle_events(std::move(events));
        return result;
    }
}

}  // namespace

const char* priority_name(Priority p) {
    switch (p) {
        case Priority::RealTime:
            return "RealTime";
        case Priority::Interactive:
            return "Interactive";
        case Priority::Background:
            return "Background";
    }
    return "Interactive";
}

// ---------------------------------------------------------------- Session

std::expected<Stream, LinkError> Session::open_stream(Service service, Priority priority) const {
    std::optional<std::uint64_t> id;
    {
        auto g = inner_->lock();
        if (auto& r = g->close_reason()) return std::unexpected(LinkError::closed(*r));
        if (!g->is_established())
            return std::unexpected(LinkError::of(LinkError::Kind::NotEstablished));
        id = g->open_stream(service, priority);
    }
    // The connection refuses only when closed or not established, both
    // checked above under the same lock.
    if (!id) return std::unexpected(LinkError::of(LinkError::Kind::NotEstablished));
    return Stream(inner_, *id, service, priority);
}

asio::awaitable<std::optional<Stream>> Session::accept_stream() const {
    auto inner = inner_;
    for (;;) {
        auto listener = inner->signals->changed.listen();
        {
            auto g = inner->lock();
            if (auto a = g->accept_stream())
                co_return std::optional<Stream>(Stream(inner, a->id, a->service, a->priority));
            if (g->is_closed()) co_return std::nullopt;
        }
        co_await listener.wait();
    }
}

Channel Session::channel(const Label& label, Priority priority) const {
    std::shared_ptr<conn::DatagramQueue> q;
    {
        auto g = inner_->lock();
        q = g->subscribe(label, priority);
    }
    return Channel(inner_, std::move(q), label, priority);
}

std::expected<void, LinkError> Session::send_datagram(const Label& label, Priority priority,
                                                      ByteView payload) const {
    auto g = inner_->lock();
    if (auto e = g->send_datagram(label, priority, payload)) return std::unexpected(std::move(*e));
    return {};
}

void Session::close(std::string text) const {
    with_events(*inner_, [&](conn::Conn& c) {
        c.close_local(conn::CloseReason::closed_locally(std::move(text)));
    });
}

void Session::abandon() const {
    with_events(*inner_, [](conn::Conn& c) {
        c.close_silently(conn::CloseReason::closed_locally("abandoned"));
    });
}

void Session::check() const {
    inner_->lock()->check();
}

void Session::set_keepalive(std::optional<Duration> interval) const {
    inner_->lock()->set_keepalive(interval);
}

std::optional<Duration> Session::keepalive() const {
    return inner_->lock()->keepalive();
}

bool Session::recheck_identity() const {
    return with_events(*inner_, [](conn::Conn& c) { return c.recheck_identity(); });
}

std::optional<conn::PeerIdentity> Session::peer_identity() const {
    return inner_->lock()->peer_identity();
}

Key32 Session::handshake_hash() const {
    return inner_->lock()->handshake_hash();
}

std::optional<SocketAddr> Session::remote_addr() const {
    auto g = inner_->lock();
    return g->path().innermost().remote_addr();
}

std::optional<SocketAddr> Session::observed_addr() const {
    std::optional<frame::ObservedAddress> o;
    {
        auto g = inner_->lock();
        o = g->observed_addr();
    }
    if (!o) return std::nullopt;
    SocketAddr a;
    if (o->ip.size() == 4) {
        std::copy(o->ip.begin(), o->ip.end(), a.ip.begin());
    } else if (o->ip.size() == 16) {
        a.v6 = true;
        std::copy(o->ip.begin(), o->ip.end(), a.ip.begin());
    } else {
        return std::nullopt;
    }
    a.port = o->port;
    return a;
}

Path Session::path() const {
    return inner_->lock()->path();
}

CarrierKind Session::carrier() const {
    auto g = inner_->lock();
    return g->path().innermost().carrier();
}

bool Session::is_relayed() const {
    return inner_->lock()->path().is_relayed();
}

Instant Session::last_heard() const {
    return inner_->lock()->last_heard();
}

bool Session::pinged_twice_within(Duration d) const {
    return inner_->lock()->pinged_twice_within(d, handles_clock_now());
}

SessionStats Session::stats() const {
    auto g = inner_->lock();
    const auto& s = g->stats();
    SessionStats out;
    out.cwnd = g->cwnd();
    out.rtt = g->smoothed_rtt();
    out.packets_sent = s.packets_sent;
    out.packets_received = s.packets_received;
    out.bytes_sent = s.bytes_sent;
    out.bytes_received = s.bytes_received;
    out.packets_rejected = s.packets_rejected;
    out.rekeys = s.rekeys;
    out.packets_lost = s.packets_lost;
    out.session_window = g->session_window();
    out.key_phase = g->key_phase();
    return out;
}

std::optional<conn::CloseReason> Session::close_reason() const {
    return inner_->lock()->close_reason();
}

bool Session::is_closed() const {
    return inner_->lock()->is_closed();
}

std::string Session::debug_flow() const {
    return inner_->lock()->debug_flow();
}

asio::awaitable<std::expected<void, LinkError>> Session::wait_admitted() const {
    auto inner = inner_;
    for (;;) {
        auto listener = inner->signals->changed.listen();
        {
            auto g = inner->lock();
            if (auto& r = g->close_reason())
                co_return std::expected<void, LinkError>(std::unexpect, LinkError::closed(*r));
            if (g->admitted()) co_return std::expected<void, LinkError>{};
        }
        co_await listener.wait();
    }
}

std::string Session::debug() const {
    const bool initiator = inner_->lock()->role() == conn::Role::Initiator;
    return "Session { index: " + std::to_string(inner_->index()) +
           ", peer: " + hex(std::span(inner_->peer_key()).first(8)) +
           ", role: " + (initiator ? "Initiator" : "Responder") + " }";
}

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<SessionInner> session, std::uint64_t id, Service service,
               Priority priority)
    : session_(std::move(session)), id_(id), service_(service), priority_(priority) {}

Stream::Stream(Stream&& o) noexcept
    : session_(std::move(o.session_)),
      id_(o.id_),
      service_(o.service_),
      priority_(o.priority_),
      reader_(o.reader_),
      writer_(o.writer_) {}

Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        release();
        session_ = std::move(o.session_);
        id_ = o.id_;
        service_ = o.service_;
        priority_ = o.priority_;
        reader_ = o.reader_;
        writer_ = o.writer_;
    }
    return *this;
}

Stream::~Stream() {
    release();
}

void Stream::release() {
    if (!session_) return;
    session_->lock()->stream_dropped(id_);
    session_.reset();
}

namespace {

// Polls a stream operation under the session lock until it is ready, parking on its notify
// between polls (the connection wakes it); End reads as 0 bytes.
template <class Poll>
asio::awaitable<std::expected<std::size_t, IoError>> until_ready(
    Poll poll, velkaron_platform::notify::Notify& ready) {
    using Result = std::expected<std::size_t, IoError>;
    for (;;) {
        const conn::IoPoll p = poll();
        switch (p.state) {
            case conn::IoPoll::State::Ready:
                co_return Result(p.n);
            case conn::IoPoll::State::End:
                co_return Result(std::size_t{0});
            case conn::IoPoll::State::Error:
                co_return Result(std::unexpect, io_error(p.error));
            case conn::IoPoll::State::Pending:
                co_await ready.notified();
                break;
        }
    }
}

}  // namespace

asio::awaitable<std::expected<std::size_t, IoError>> Stream::read(std::span<std::uint8_t> buffer) {
    using Result = std::expected<std::size_t, IoError>;
    if (!session_) co_return Result(std::unexpect, IoError::of(IoErrorKind::NotConnected));
    co_return co_await until_ready(
        [&] { return session_->lock()->stream_read(id_, waker_for(reader_), buffer); }, reader_);
}

asio::awaitable<std::expected<void, IoError>> Stream::read_exact(std::span<std::uint8_t> buffer) {
    using Result = std::expected<void, IoError>;
    std::size_t got = 0;
    while (got < buffer.size()) {
        auto r = co_await read(buffer.subspan(got));
        if (!r) co_return Result(std::unexpect, r.error());
        if (*r == 0) co_return Result(std::unexpect, IoError::of(IoErrorKind::UnexpectedEof));
        got += *r;
    }
    co_return Result{};
}

asio::awaitable<std::expected<std::size_t, IoError>> Stream::write(ByteView bytes) {
    using Result = std::expected<std::size_t, IoError>;
    if (!session_) co_return Result(std::unexpect, IoError::of(IoErrorKind::NotConnected));
    co_return co_await until_ready(
        [&] { return session_->lock()->stream_write(id_, waker_for(writer_), bytes); }, writer_);
}

asio::awaitable<std::expected<void, IoError>> Stream::write_all(ByteView bytes) {
    using Result = std::expected<void, IoError>;
    while (!bytes.empty()) {
        auto r = co_await write(bytes);
        if (!r) co_return Result(std::unexpect, r.error());
        bytes = bytes.subspan(*r);
    }
    co_return Result{};
}

asio::awaitable<std::expected<void, IoError>> Stream::flush() {
    using Result = std::expected<void, IoError>;
    if (!session_) co_return Result(std::unexpect, IoError::of(IoErrorKind::NotConnected));
    auto done = co_await until_ready(
        [&] { return session_->lock()->stream_flush(id_, waker_for(writer_)); }, writer_);
    if (!done) co_return Result(std::unexpect, done.error());
    co_return Result{};
}

asio::awaitable<std::expected<void, IoError>> Stream::shutdown() {
    finish();
    co_return std::expected<void, IoError>{};
}

void Stream::finish() {
    if (session_) session_->lock()->stream_finish(id_);
}

void Stream::reset(std::uint64_t reason) {
    if (session_) session_->lock()->stream_reset(id_, reason);
}

std::optional<std::uint64_t> Stream::reset_by_peer() const {
    if (!session_) return std::nullopt;
    return session_->lock()->stream_reset_by_peer(id_);
}

asio::awaitable<std::expected<void, IoError>> Stream::send_message(
    const velkaron_encoding::value::Value& v) {
    const Bytes framed = message::encode_message(v);
    co_return co_await write_all(framed);
}

asio::awaitable<std::expected<void, IoError>> Stream::send_message_bytes(ByteView encoded) {
    // The length, then the encoding as it is: a reply of megabytes is not
    // copied only to put its length in front.
    Bytes length;
    velkaron_encoding::varint::write_varint(static_cast<std::uint64_t>(encoded.size()), length);
    if (auto sent = co_await write_all(length); !sent) co_return sent;
    co_return co_await write_all(encoded);
}

asio::awaitable<std::expected<std::optional<Bytes>, IoError>> Stream::recv_message_bytes_max(
    std::size_t max) {
    co_return co_await message::read_message_bytes(*this, max);
}

asio::awaitable<std::expected<std::optional<velkaron_encoding::value::Value>, IoError>>
Stream::recv_message_max(std::size_t max) {
    co_return co_await message::read_message(*this, max);
}

std::string Stream::debug() const {
    return "Stream { id: " + std::to_string(id_) + ", service: " + service_.debug() +
           ", priority: " + priority_name(priority_) + " }";
}

// ---------------------------------------------------------------- Channel

Channel::Channel(std::shared_ptr<SessionInner> session, std::shared_ptr<conn::DatagramQueue> queue,
                 const Label& label, Priority priority)
    : session_(std::move(session)), queue_(std::move(queue)), label_(label), priority_(priority) {}

std::optional<Bytes> Channel::try_recv() {
    auto g = session_->lock();
    return queue_->try_recv();
}

asio::awaitable<std::optional<Bytes>> Channel::recv() {
    for (;;) {
        {
            auto g = session_->lock();
            if (auto b = queue_->try_recv()) co_return b;
            if (queue_->ended) co_return std::nullopt;
            queue_->waker = waker_for(wake_);
        }
        co_await wake_.notified();
    }
}

std::string Channel::debug() const {
    return "Channel { label: " + hex(std::span(label_).first(8)) +
           ", priority: " + priority_name(priority_) + " }";
}

}  // namespace velkaron_link::session
