// Streams, datagrams and flow windows of a connection.
#include <algorithm>
#include <cstring>

#include "link/connection.hpp"

namespace velkaron_link::conn {

namespace {

// The part of the session window a connection has without drawing on the process-wide budget. The
// destructor and update_session_window must agree on it, since only growth above it is counted in
// extra_window.
constexpr std::uint64_t initial_session_window = 1 << 20;
// Sum, over the connections of the process, of the session window granted above the initial size.
// It is atomic because update_session_window claims from it and destructors give back to it with
// no lock here.
std::atomic<std::uint64_t> extra_window{0};

// How many bytes a stream may buffer for sending: the peer's allowance past the acknowledged
// offset, held between 1 MiB and 16 MiB. With send_max 262144 and nothing acknowledged the result
// is still 1 MiB, so a writer can queue more than the peer currently permits.
std::uint64_t write_limit(const StreamState& s) {
    std::uint64_t credit = s.send_max > s.acked_offset ? s.send_max - s.acked_offset : 0;
    return std::clamp<std::uint64_t>(credit, 1 << 20, 16 << 20);
}

// Returns true when the sum does not fit; out then holds the wrapped value and must not be used.
bool overflow_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return __builtin_add_overflow(a, b, &out);
}

}  // namespace

std::uint64_t Conn::process_extra_window() {
    return extra_window.load();
}

Conn::~Conn() {
    // Gives back what update_session_window claimed. session_window_ must therefore grow only by
    // amounts that were added to extra_window, or the shared total drifts.
    if (session_window_ > initial_session_window)
        extra_window.fetch_sub(session_window_ - initial_session_window);
}

// ---------------------------------------------------------------- byte ring

void ByteRing::append(ByteView b) {
    // Needed for more than speed: with no storage allocated yet, an empty append would pass the
    // size check below and reach a modulo by zero.
    if (b.empty()) return;
    if (len_ + b.size() > buf_.size()) {
        // Capacity at least doubles, so repeated appends stay cheap. With 4000 of 4096 bytes used
        // and 10000 more to add, cap goes 8192, then 16384.
        std::size_t cap = std::max<std::size_t>(buf_.size() * 2, 4096);
        while (cap < len_ + b.size()) cap *= 2;
        std::vector<std::uint8_t> n(cap);
        // Copying both slices in order unrolls the ring, which is why head_ can restart at 0. The
        // slices point into buf_, so this has to happen before the move replaces it.
        auto [x, y] = slices(0, len_);
        if (!x.empty()) std::memcpy(n.data(), x.data(), x.size());
        if (!y.empty()) std::memcpy(n.data() + x.size(), y.data(), y.size());
        buf_ = std::move(n);
        head_ = 0;
    }
    // The write may wrap. With a size of 4096, head_ 4000 and len_ 50, tail is 4050, so a 100-byte
    // append puts 46 bytes at the end and 54 at the start.
    std::size_t tail = (head_ + len_) % buf_.size();
    std::size_t first = std::min(b.size(), buf_.size() - tail);
    std::memcpy(buf_.data() + tail, b.data(), first);
    if (first < b.size()) std::memcpy(buf_.data(), b.data() + first, b.size() - first);
    len_ += b.size();
}

void ByteRing::drop_front(std::size_t n) {
    // Asking for more than is held empties the ring instead of failing.
    n = std::min(n, len_);
    if (n == 0) return;
    head_ = (head_ + n) % buf_.size();
    len_ -= n;
    // An empty ring restarts at the front, so the next bytes lie in one piece for as long as
    // possible.
    if (len_ == 0) head_ = 0;
}

// Views a range counted from the oldest byte, as two parts because it may wrap; the second is
// empty when it does not. The caller keeps start + len within the held length. The views point
// into buf_, so they must be used before an append or drop changes the ring.
std::pair<ByteView, ByteView> ByteRing::slices(std::size_t start, std::size_t len) const {
    if (len == 0 || buf_.empty()) return {};
    std::size_t pos = (head_ + start) % buf_.size();
    std::size_t first = std::min(len, buf_.size() - pos);
    return {ByteView(buf_.data() + pos, first), ByteView(buf_.data(), len - first)};
}

// ---------------------------------------------------------------- handles

std::optional<std::uint64_t> Conn::open_stream(Service service, Priority priority) {
    if (!established_ || close_reason_) return std::nullopt;
    std::uint64_t id = next_own_id_;
    // Own ids advance by two, leaving the ids between them to the peer; accept_peer_id expects the
    // same spacing from the other side.
    next_own_id_ += 2;
    StreamState& s = streams_[id];
    // Nothing is sent at this point. The peer learns of the stream, its service and its priority
    // from the first frame at offset 0. The local flag also keeps the stream out of
    // peer_stream_count_.
    s.local = true;
    s.service = service;
    s.priority = priority;
    s.window_size = 262144;
    return id;
}

std::optional<AcceptedStream> Conn::accept_stream() {
    while (!accept_queue_.empty()) {
        std::uint64_t id = accept_queue_.front();
        accept_queue_.pop_front();
        auto it = streams_.find(id);
        // A queued stream can be reset and dropped, or erased altogether, before anyone accepts
        // it, so the id is looked up again and stale entries are passed over.
        if (it == streams_.end() || it->second.dropped) continue;
        // The service is set here because on_stream_frame queues a stream only once it has one.
        return AcceptedStream{id, *it->second.service, it->second.effective_priority()};
    }
    return std::nullopt;
}

// Accepts as many bytes as the buffer limit allows and returns that count, which may be less than
// was offered. When full, it stores the waker, replacing an earlier one, and wake_writer runs it
// once space is freed.
IoPoll Conn::stream_write(std::uint64_t id, Waker waker, ByteView bytes) {
    if (close_reason_) return IoPoll::fail(StreamError::ConnectionAborted);
    auto it = streams_.find(id);
    if (it == streams_.end()) return IoPoll::fail(StreamError::NotConnected);
    StreamState& s = it->second;
    if (s.reset_here || s.reset_by_peer) return IoPoll::fail(StreamError::ConnectionReset);
    if (s.fin_requested) return IoPoll::fail(StreamError::BrokenPipe);
    std::uint64_t limit = write_limit(s);
    // The send buffer holds sent but unacknowledged bytes as well as unsent ones, and both count
    // here. With a limit of 1048576 and 1048000 held, a 1000-byte write takes 576.
    if (s.send.size() < limit) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - s.send.size()));
        s.send.append(bytes.first(n));
        signals_->wake_driver();
        return IoPoll::ready(n);
    }
    s.writer = std::move(waker);
    return IoPoll::pending();
}

// Ready once every written byte has gone out for the first time; it does not wait for
// acknowledgements. It shares the writer slot with stream_write, so a pending flush and a pending
// write replace each other's waker.
IoPoll Conn::stream_flush(std::uint64_t id, Waker waker) {
    if (close_reason_) return IoPoll::fail(StreamError::ConnectionAborted);
    auto it = streams_.find(id);
    if (it == streams_.end()) return IoPoll::ready(0);
    StreamState& s = it->second;
    if (s.reset_by_peer || s.send_next >= s.written_end()) return IoPoll::ready(0);
    s.writer = std::move(waker);
    return IoPoll::pending();
}

void Conn::stream_finish(std::uint64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    StreamState& s = it->second;
    if (s.reset_here || s.reset_by_peer || s.fin_requested) return;
    // Only marks the end. send_one_stream attaches the fin to the last data frame, or sends an
    // empty frame if the data has already gone.
    s.fin_requested = true;
    signals_->wake_driver();
}

// The order of the checks matters: a peer reset wins over buffered data, while buffered data and a
// clean end win over a closed connection, so bytes that arrived before the close can still be
// read.
IoPoll Conn::stream_read(std::uint64_t id, Waker waker, std::span<std::uint8_t> buffer) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return IoPoll::fail(StreamError::NotConnected);
    StreamState& s = it->second;
    if (s.reset_by_peer) return IoPoll::fail(StreamError::ConnectionReset);
    if (s.ready_bytes() > 0 && !buffer.empty()) {
        const std::size_t n = std::min(buffer.size(), s.ready.size());
        auto [x, y] = s.ready.slices(0, n);
        if (!x.empty()) std::memcpy(buffer.data(), x.data(), x.size());
        if (!y.empty()) std::memcpy(buffer.data() + x.size(), y.data(), y.size());
        s.ready.drop_front(n);
        s.read_offset += n;
        // Once the final size is known the peer needs no more credit for this stream, so no window
        // update is queued.
        if (!s.final_size) {
            // Renewal starts when less than half the window is left, with a fixed 131072 for
            // windows up to 262144. A receive_max of 262144 is renewed once read_offset passes
            // 131072.
            std::uint64_t threshold = s.window_size <= 262144 ? 131072 : s.window_size / 2;
            if (s.receive_max - s.read_offset < threshold) {
                // Two renewals within two round trips mean the window is holding the peer back, so
                // it doubles, up to the session window. stream_window_ belongs to the connection,
                // so other streams get the larger size at their next renewal.
                if (s.last_window_update && srtt_ &&
                    last_received_ - *s.last_window_update < 2 * *srtt_)
                    stream_window_ = std::min(stream_window_ * 2, session_window_);
                s.last_window_update = last_received_;
                s.window_size = stream_window_;
                s.receive_max = s.read_offset + s.window_size;
                // A set, so several renewals before the next send leave one entry. Id 0 in the
                // same set stands for the session.
                pending_windows_.insert(id);
                signals_->wake_driver();
            }
        }
        // Session credit returns when the application reads, not when bytes arrive, so a slow
        // reader slows the peer down.
        session_consumed_ += n;
        update_session_window();
        // May erase the stream, so s must not be touched after this call.
        gc_stream(id);
        return IoPoll::ready(n);
    }
    if (s.final_size && s.read_offset >= *s.final_size) return IoPoll::end();
    if (close_reason_) return IoPoll::fail(StreamError::ConnectionAborted);
    // An empty buffer can never be filled, so it completes at once instead of leaving a waker
    // behind.
    if (buffer.empty()) return IoPoll::ready(0);
    s.reader = std::move(waker);
    // on_stream_frame uses this size to decide whether enough data has come to run the waker at
    // once.
    s.reader_wants = buffer.size();
    return IoPoll::pending();
}

void Conn::stream_reset(std::uint64_t id, std::uint64_t reason) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    StreamState& s = it->second;
    if (s.reset_here || s.reset_by_peer) return;
    s.reset_here = true;
    // Bytes thrown away unread still took session credit. Counting them as consumed returns it;
    // otherwise the shared window would shrink with each reset.
    session_consumed_ += discard_received(s);
    update_session_window();
    s.send.clear();
    s.resend.clear();
    s.fin_resend = false;
    // send_next goes along as the final size, so the peer can settle its session count even for
    // data that was lost on the way.
    control_.push_back(Frame(frame::Reset{id, reason, s.send_next}));
    signals_->wake_driver();
    gc_stream(id);
}

// An empty result means either that the stream is unknown or that the peer has not reset it.
std::optional<std::uint64_t> Conn::stream_reset_by_peer(std::uint64_t id) const {
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::nullopt;
    return it->second.reset_by_peer;
}

// Called when the user lets go of the stream. If a fin was requested, data already written is
// still sent and only the receiving side is discarded; if the stream is still open for writing, it
// is reset with reason 0.
void Conn::stream_dropped(std::uint64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    StreamState& s = it->second;
    s.dropped = true;
    s.reader = nullptr;
    s.writer = nullptr;
    if (s.fin_requested || s.reset_here || s.reset_by_peer) {
        session_consumed_ += discard_received(s);
        update_session_window();
    } else {
        // stream_reset does its own discarding and clean-up and may erase the stream, hence the
        // direct return.
        stream_reset(id, 0);
        return;
    }
    gc_stream(id);
}

// Forgets unread data and returns how many bytes the caller must add to session_consumed_. Holes
// count too, since session_received_ was charged up to highest: with read_offset 100 and highest
// 500 the result is 400. A second call returns 0.
std::uint64_t Conn::discard_received(StreamState& s) {
    std::uint64_t skipped = s.highest > s.read_offset ? s.highest - s.read_offset : 0;
    s.read_offset = s.highest;
    s.contiguous = std::max(s.contiguous, s.highest);
    s.ready.clear();
    s.early.clear();
    s.early_bytes = 0;
    return skipped;
}

bool Conn::stream_has_work(const StreamState& s) const {
    if (s.reset_here || s.reset_by_peer) return false;
    // Resent data needs no flow credit, because it was charged when first sent.
    if (!s.resend.empty() || s.fin_resend) return true;
    if (s.send_next < s.written_end() && session_sent_ < session_send_max_ &&
        s.send_next < s.send_max)
        return true;
    // A fin without data also needs no credit, but it waits until all written bytes have been
    // sent.
    return s.fin_requested && !s.fin_sent && s.send_next >= s.written_end();
}

bool Conn::has_stream_work_in(Priority p) const {
    if (!established_) return false;
    for (const auto& [id, s] : streams_)
        if (s.effective_priority() == p && stream_has_work(s)) return true;
    return false;
}

bool Conn::has_stream_work() const {
    if (!established_) return false;
    for (const auto& [id, s] : streams_)
        if (stream_has_work(s)) return true;
    return false;
}

void Conn::update_session_window() {
    // Acts only when less than half the window remains. With a window and limit of 1048576, the
    // first renewal comes once 524289 bytes are consumed.
    if (session_receive_max_ - session_consumed_ >= session_window_ / 2) return;
    // As for a stream, two renewals within two round trips count as a sign that the window is too
    // small. Time is taken from last_received_, not from a clock read here.
    if (last_session_update_ && srtt_ && last_received_ - *last_session_update_ < 2 * *srtt_) {
        std::uint64_t target = std::min(2 * session_window_, session_window_cap);
        std::uint64_t want = target - session_window_;
        std::uint64_t cur = extra_window.load();
        std::uint64_t grant = 0;
        // A failed exchange reloads cur, and the grant is worked out again from it. Without that,
        // two connections claiming together could push the total past process_extra_cap.
        while (want > 0) {
            // The grant may be partial when the process budget is nearly used up. At zero the
            // window keeps its size, and the credit below is still renewed.
            grant = std::min(want, cur >= process_extra_cap ? 0 : process_extra_cap - cur);
            if (grant == 0) break;
            if (extra_window.compare_exchange_weak(cur, cur + grant)) break;
        }
        session_window_ += grant;
    }
    last_session_update_ = last_received_;
    session_receive_max_ = session_consumed_ + session_window_;
    pending_windows_.insert(0);
    signals_->wake_driver();
}

bool Conn::stream_removable(const StreamState& s) const {
    // The user must have let go first. A peer stream must also have been announced, or marked so
    // by on_reset_frame.
    if (!s.dropped || !(s.local || s.announced)) return false;
    if (s.reset_by_peer) return true;
    bool peer_done = s.final_size && s.read_offset >= *s.final_size;
    // After a local reset the state stays until the peer's final size is known and reached,
    // because late frames must still be charged to the session.
    if (s.reset_here) return peer_done;
    // A normal close needs both directions finished: the fin sent and acknowledged, no bytes left
    // to send, and the peer's data consumed to its end. An in-order carrier needs no fin
    // acknowledgement.
    return s.fin_sent && (s.fin_acked || stream_carrier_) && s.send.size() == 0 && peer_done;
}

void Conn::gc_stream(std::uint64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !stream_removable(it->second)) return;
    // Matches the increment made when on_stream_frame created the stream, and frees a place under
    // max_peer_streams.
    if (!it->second.local) --peer_stream_count_;
    streams_.erase(it);
}

void Conn::gc_streams() {
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (stream_removable(it->second)) {
            if (!it->second.local) --peer_stream_count_;
            it = streams_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<LinkError> Conn::send_datagram(const std::array<std::uint8_t, 16>& channel,
                                             Priority priority, ByteView bytes) {
    if (close_reason_) return LinkError::closed(*close_reason_);
    if (bytes.size() > max_datagram) return LinkError::of(LinkError::Kind::TooLarge);
    auto& q = datagrams_[static_cast<std::size_t>(priority)];
    // A full queue loses its oldest datagram to make room, and the call still reports success.
    // Each priority has its own queue of 1024.
    if (q.size() >= 1024) q.pop_front();
    q.emplace_back(channel, Bytes(bytes.begin(), bytes.end()));
    signals_->wake_driver();
    return std::nullopt;
}

std::shared_ptr<DatagramQueue> Conn::subscribe(const std::array<std::uint8_t, 16>& channel,
                                               Priority priority) {
    auto q = std::make_shared<DatagramQueue>();
    // After a close the caller gets a queue that is already ended, so it does not wait for
    // datagrams that cannot come.
    if (close_reason_) {
        q->ended = true;
        return q;
    }
    // A channel has one subscriber. A new one ends the old queue, and the flag is set before the
    // waker runs so that the woken reader finds it.
    auto it = subscriptions_.find(channel);
    if (it != subscriptions_.end()) {
        it->second.second->ended = true;
        if (it->second.second->waker) std::exchange(it->second.second->waker, nullptr)();
    }
    subscriptions_[channel] = {priority, q};
    return q;
}

std::uint64_t Conn::buffered_receive_bytes() const {
    std::uint64_t n = 0;
    for (const auto& [id, s] : streams_) n += s.ready_bytes() + s.early_bytes;
    return n;
}

// ---------------------------------------------------------------- receiving

bool Conn::accept_peer_id(std::uint64_t id, bool& create, const char*& error) {
    // Decides whether a peer id without state may create a stream. Ids above the highest seen open
    // it and record the skipped ones; a skipped id may still open later. If create stays false
    // with no error, the stream existed and is gone, so the callers ignore the frame.
    create = false;
    if (id > highest_peer_id_) {
        // With nothing seen yet, an initiator expects 2 first. If 6 arrives, 2 and 4 are recorded
        // as not yet opened and the highest becomes 6.
        std::uint64_t expected =
            highest_peer_id_ == 0 ? (role_ == Role::Initiator ? 2 : 1) : highest_peer_id_ + 2;
        // Bounds the loop below, so that one frame with a huge id cannot make it run for long. An
        // id 8192 past the expected one records 4096 skipped ids.
        if (id < expected || id - expected > 8193) {
            error = "stream id skips too many streams";
            return false;
        }
        for (std::uint64_t skipped = expected; skipped < id; skipped += 2) {
            not_yet_opened_.insert(skipped);
            if (not_yet_opened_.size() > max_peer_streams) {
                error = "too many streams not yet opened";
                return false;
            }
        }
        highest_peer_id_ = id;
        create = true;
        return true;
    }
    if (not_yet_opened_.erase(id)) create = true;
    return true;
}

void Conn::on_stream_frame(const frame::StreamView& f) {
    if (f.id == 0) {
        protocol_error("stream id 0");
        return;
    }
    std::uint64_t end;
    auto it = streams_.find(f.id);
    if (it == streams_.end()) {
        // A frame for an own id with no state is ignored, as such a stream may already have been
        // removed.
        if (is_own_id(f.id)) return;
        bool create = false;
        const char* error = nullptr;
        if (!accept_peer_id(f.id, create, error)) {
            protocol_error(error);
            return;
        }
        if (!create) return;
        if (peer_stream_count_ >= max_peer_streams) {
            // No state for streams past the limit: refuse it, count its bytes
            // against the session window and throw them away.
            if (overflow_add(f.offset, f.data.size(), end))
                return void(protocol_error("offset overflow"));
            // There is no stream state to hold a limit, so the fixed window of 262144 applies.
            if (end > 262144) return void(protocol_error("stream flow control"));
            session_received_ += end;
            if (session_received_ > session_receive_max_)
                return void(protocol_error("session flow control"));
            // Received and consumed move together, so the refused bytes do not hold session
            // credit. The reset carries final size 0, as nothing was sent on this stream.
            session_consumed_ += end;
            control_.push_back(Frame(frame::Reset{f.id, 1, 0}));
            update_session_window();
            return;
        }
        it = streams_.emplace(f.id, StreamState{}).first;
        // Zero until the first renewal in stream_read sets it; up to then the 131072 threshold
        // applies there.
        it->second.window_size = 0;
        ++peer_stream_count_;
    }
    StreamState& s = it->second;
    if (overflow_add(f.offset, f.data.size(), end)) return void(protocol_error("offset overflow"));
    if (s.reset_by_peer) {
        if (s.final_size && end > *s.final_size) protocol_error("data after the final size");
        return;
    }
    // After a local reset the data is unwanted, but the peer may not know yet. New bytes are
    // counted as received and consumed at once, and a fin supplies the final size that lets
    // gc_stream remove the state.
    if (s.reset_here) {
        if (end > s.receive_max) return void(protocol_error("stream flow control"));
        if (s.final_size && (end > *s.final_size || (f.fin && end != *s.final_size)))
            return void(protocol_error("data after fin"));
        if (end > s.highest) {
            session_received_ += end - s.highest;
            session_consumed_ += end - s.highest;
            s.highest = s.read_offset = s.contiguous = end;
        }
        if (f.fin) s.final_size = end;
        update_session_window();
        gc_stream(f.id);
        return;
    }
    if (end > s.receive_max) return void(protocol_error("stream flow control"));
    if (s.final_size && (end > *s.final_size || (f.fin && end != *s.final_size)))
        return void(protocol_error("data after fin"));
    if (f.fin && end < s.highest) return void(protocol_error("fin below received data"));
    bool fin_arrived = false;
    if (f.fin && !s.final_size) {
        s.final_size = end;
        fin_arrived = true;
    }
    // Only growth of highest is charged, so repeats and filled holes cost nothing. With highest at
    // 1000, a frame covering 800 to 1200 adds 200.
    if (end > s.highest) {
        session_received_ += end - s.highest;
        s.highest = end;
        if (session_received_ > session_receive_max_)
            return void(protocol_error("session flow control"));
    }
    // Service and priority travel with offset 0. Later data that arrives first is kept, and the
    // stream is not offered for accepting until this frame comes.
    if (f.offset == 0 && !s.service) {
        s.service = f.service;
        if (!s.priority) s.priority = f.priority;
    }
    std::uint64_t before = s.contiguous;
    // A frame ending at or below the contiguous end is a repeat and brings no new bytes.
    if (end > s.contiguous) {
        if (f.offset <= s.contiguous)
            deliver(s, f.offset, f.data);
        else
            insert_early(s, f.offset, f.data);
    }
    bool new_ready = s.contiguous > before;
    if (s.dropped) {
        session_consumed_ += discard_received(s);
        update_session_window();
    } else if ((new_ready || fin_arrived) && s.reader) {
        // Waking for every small frame would be wasteful. The reader is run at once when its
        // buffer, or 32768 bytes, can be filled or the fin has come; otherwise its waker is put on
        // waker_list_.
        std::uint64_t want = std::min<std::uint64_t>(s.reader_wants, 32768);
        if (want == 0) want = 1;
        if (s.ready_bytes() >= want || fin_arrived)
            std::exchange(s.reader, nullptr)();
        else
            waker_list_.push_back(std::exchange(s.reader, nullptr));
    }
    // The announced flag keeps a stream from being queued for accepting twice.
    if (!s.local && s.service && !s.announced) {
        s.announced = true;
        accept_queue_.push_back(f.id);
        signals_->wake_changed();
    }
    gc_stream(f.id);
}

// Called with data reaching past the contiguous end and starting at or below it.
void Conn::deliver(StreamState& s, std::uint64_t offset, ByteView data) {
    // Leading bytes already delivered are skipped. With contiguous at 100, a frame of 50 bytes at
    // offset 80 loses its first 20 and moves contiguous to 130.
    const std::uint64_t skip = s.contiguous - offset;
    s.ready.append(data.subspan(static_cast<std::size_t>(skip)));
    s.contiguous = offset + data.size();
    while (!s.early.empty()) {
        auto e = s.early.begin();
        if (e->first > s.contiguous) break;
        std::uint64_t eend = e->first + e->second.size();
        s.early_bytes -= e->second.size();
        // An early piece may now be partly or wholly covered. With contiguous at 130, a piece of
        // 30 bytes at 120 gives its last 20; one ending at or before 130 is just erased.
        if (eend > s.contiguous) {
            const std::uint64_t k = s.contiguous - e->first;
            s.ready.append(ByteView(e->second).subspan(static_cast<std::size_t>(k)));
            s.contiguous = eend;
        }
        s.early.erase(e);
    }
}

void Conn::insert_early(StreamState& s, std::uint64_t offset, ByteView data) {
    // Keep only bytes not already held, so early data never exceeds the window.
    std::uint64_t start = offset, end = offset + data.size();
    // The piece that begins at or before start may reach into the new data, so start moves past
    // its end.
    auto it = s.early.upper_bound(start);
    if (it != s.early.begin()) {
        auto prev = std::prev(it);
        std::uint64_t pend = prev->first + prev->second.size();
        if (pend > start) start = pend;
    }
    // Stores one new piece for each hole. If 200 to 300 is held and 150 to 350 arrives, the pieces
    // 150 to 200 and 300 to 350 are added, so early_bytes counts no byte twice.
    while (start < end) {
        it = s.early.lower_bound(start);
        std::uint64_t gap_end = it == s.early.end() ? end : std::min(end, it->first);
        if (gap_end > start) {
            Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(start - offset),
                        data.begin() + static_cast<std::ptrdiff_t>(gap_end - offset));
            s.early_bytes += piece.size();
            s.early.emplace(start, std::move(piece));
        }
        if (it == s.early.end()) break;
        start = std::max(start, it->first + it->second.size());
    }
}

void Conn::on_reset_frame(const frame::Reset& f) {
    if (f.id == 0) return void(protocol_error("stream id 0"));
    auto it = streams_.find(f.id);
    if (it != streams_.end()) {
        StreamState& s = it->second;
        if (s.reset_by_peer) return;
        // The final size may not contradict what is already known: it cannot lie below received
        // data, differ from an earlier fin, or pass the stream window.
        if (f.final_size < s.highest) return void(protocol_error("reset below data received"));
        if (s.final_size && *s.final_size != f.final_size)
            return void(protocol_error("reset and fin differ"));
        if (f.final_size > s.receive_max) return void(protocol_error("stream flow control"));
        std::uint64_t old_highest = s.highest;
        s.highest = f.final_size;
        s.final_size = f.final_size;
        s.reset_by_peer = f.reason;
        // A peer stream that was never announced has no user to let go of it. Setting both flags
        // lets stream_removable release it.
        if (!s.local && !s.announced) {
            s.dropped = true;
            s.announced = true;
        }
        // Has to follow the change of highest, so that bytes which will never arrive are included.
        // With read_offset 100, highest 300 and final size 500, received grows by 200 and consumed
        // by 400.
        std::uint64_t discarded = discard_received(s);
        // If this side could still send, it answers with its own reset, which tells the peer the
        // final size of that direction too.
        bool sending_open = !s.reset_here && !(s.fin_sent && (s.fin_acked || stream_carrier_));
        if (sending_open) {
            control_.push_back(Frame(frame::Reset{f.id, f.reason, s.send_next}));
            s.reset_here = true;
        }
        s.send.clear();
        s.resend.clear();
        s.fin_resend = false;
        // Pending reads and writes are woken so that their next poll reports the reset.
        if (s.reader) std::exchange(s.reader, nullptr)();
        if (s.writer) std::exchange(s.writer, nullptr)();
        session_received_ += f.final_size - old_highest;
        if (session_received_ > session_receive_max_)
            return void(protocol_error("session flow control"));
        session_consumed_ += discarded;
        update_session_window();
        gc_stream(f.id);
        return;
    }
    if (is_own_id(f.id)) return;
    bool create = false;
    const char* error = nullptr;
    if (!accept_peer_id(f.id, create, error)) return void(protocol_error(error));
    if (!create) return;
    // With no state kept, the whole final size is charged and consumed at once, and the answering
    // reset reports that nothing was sent.
    if (f.final_size > 262144) return void(protocol_error("stream flow control"));
    session_received_ += f.final_size;
    if (session_received_ > session_receive_max_)
        return void(protocol_error("session flow control"));
    session_consumed_ += f.final_size;
    control_.push_back(Frame(frame::Reset{f.id, f.reason, 0}));
    update_session_window();
}

void Conn::on_datagram(frame::Datagram& f) {
    auto it = subscriptions_.find(f.channel);
    if (it == subscriptions_.end()) return;
    auto& q = *it->second.second;
    // A full receive queue refuses the new datagram, whereas send_datagram gives up the oldest.
    if (q.items.size() >= DatagramQueue::capacity) return;
    q.items.push_back(std::move(f.data));
    if (q.waker) std::exchange(q.waker, nullptr)();
}

// ---------------------------------------------------------------- sending

void Conn::wake_writer(StreamState& s) {
    // The slot is emptied before the call, so a waker runs once and a new one can be stored
    // meanwhile.
    if (s.writer) std::exchange(s.writer, nullptr)();
}

// Serves the streams of one priority in turn and returns how many put something into buf. The
// space left is computed unsigned, so buf must not be longer than limit on entry.
std::size_t Conn::fill_streams(Priority level, Bytes& buf, std::size_t limit, RetxList& retx) {
    auto& pos = rr_position_[static_cast<std::size_t>(level)];
    std::size_t sent = 0;
    auto serve = [&](auto begin, auto end) {
        for (auto it = begin; it != end; ++it) {
            if (limit - buf.size() < 24) return false;
            StreamState& s = it->second;
            if (s.effective_priority() != level || s.reset_here || s.reset_by_peer) continue;
            if (send_one_stream(it->first, s, buf, limit, retx)) {
                pos = it->first;
                ++sent;
            }
        }
        return true;
    };
    // Starts after the stream served last and wraps round. With pos 5 and streams 1, 5 and 9 the
    // order is 9, 1, 5, so a busy low id cannot starve the others.
    auto split = streams_.upper_bound(pos);
    if (serve(split, streams_.end())) serve(streams_.begin(), split);
    return sent;
}

// Writes at most two frames for a stream: first a lost range or lost fin, then new data. Returns
// whether anything was written.
bool Conn::send_one_stream(std::uint64_t id, StreamState& s, Bytes& buf, std::size_t limit,
                           RetxList& retx) {
    bool any = false;
    auto emit = [&](std::uint64_t offset, std::uint64_t len, bool fin) {
        std::optional<Service> svc;
        std::optional<Priority> prio;
        if (offset == 0) {
            svc = s.service;
            prio = s.priority;
        }
        // The send buffer begins at acked_offset, so stream offsets are turned into buffer
        // positions by subtracting it.
        auto [a, b] = s.send.slices(static_cast<std::size_t>(offset - s.acked_offset),
                                    static_cast<std::size_t>(len));
        frame::encode_stream_frame_parts(buf, id, offset, a, b, fin, svc, prio);
        // The record comes back through on_stream_acked or on_stream_lost. An in-order carrier
        // needs neither.
        if (!stream_carrier_) retx.add(StreamRange{id, offset, len, fin});
        any = true;
    };
    auto fit_for = [&](std::uint64_t offset, std::uint64_t want, bool fin) -> std::uint64_t {
        std::optional<Service> svc;
        std::optional<Priority> prio;
        if (offset == 0) {
            svc = s.service;
            prio = s.priority;
        }
        std::size_t room = limit - buf.size();
        std::size_t over = frame::stream_frame_overhead(id, offset, static_cast<std::size_t>(want),
                                                        fin, svc, prio);
        if (over >= room) {
            // A shorter length may have a shorter head; retry with the room left.
            over = frame::stream_frame_overhead(id, offset, room, fin, svc, prio);
            if (over >= room) return 0;
        }
        return std::min<std::uint64_t>(want, room - over);
    };
    auto fits_empty_fin = [&](std::uint64_t offset) {
        std::optional<Service> svc;
        std::optional<Priority> prio;
        if (offset == 0) {
            svc = s.service;
            prio = s.priority;
        }
        return frame::stream_frame_overhead(id, offset, 0, true, svc, prio) <= limit - buf.size();
    };
    // Lost ranges first.
    if (auto r = s.resend.lowest()) {
        // Part of the lost range may have been acknowledged since; those bytes have left the
        // buffer and cannot be read from it.
        std::uint64_t start = std::max(r->first, s.acked_offset);
        std::uint64_t want = r->second > start ? r->second - start : 0;
        bool fin_possible = s.fin_resend && r->second >= s.written_end();
        std::uint64_t n = fit_for(start, want, fin_possible);
        // If the frame had to be cut short it does not reach the end of the data, so the fin stays
        // pending for a later frame.
        bool fin = fin_possible && start + n == s.written_end();
        // The second case covers a range whose bytes are all acknowledged while its fin still has
        // to be repeated.
        if (n > 0 || (fin && want == 0)) {
            emit(start, n, fin);
            if (fin) s.fin_resend = false;
            // Only the part sent is taken out; the rest of the range remains for the next call.
            s.resend.remove(r->first, start + n);
        } else if (want == 0) {
            s.resend.remove(r->first, r->second);
        }
        if (limit - buf.size() < 24) return any;
    } else if (s.fin_resend && s.send_next >= s.written_end()) {
        if (fits_empty_fin(s.send_next)) {
            emit(s.send_next, 0, true);
            s.fin_resend = false;
        }
    }
    // Then new data.
    std::uint64_t credit =
        std::min(session_send_max_ > session_sent_ ? session_send_max_ - session_sent_ : 0,
                 s.send_max > s.send_next ? s.send_max - s.send_next : 0);
    std::uint64_t avail = s.written_end() - s.send_next;
    // New data obeys both windows. With 500 bytes of session credit, 2000 of stream credit and
    // 3000 waiting, want is 500.
    std::uint64_t want = std::min(credit, avail);
    if (want > 0) {
        bool fin_possible = s.fin_requested && !s.fin_sent && s.send_next + want == s.written_end();
        std::uint64_t n = fit_for(s.send_next, want, fin_possible);
        if (n > 0) {
            bool fin = fin_possible && s.send_next + n == s.written_end();
            emit(s.send_next, n, fin);
            if (fin) s.fin_sent = true;
            s.send_next += n;
            // Charged here and not in the resend branch, so each byte uses session credit once.
            session_sent_ += n;
        }
    } else if (avail == 0 && s.fin_requested && !s.fin_sent && fits_empty_fin(s.send_next)) {
        // With no data waiting the fin goes out in an empty frame, even when credit is exhausted.
        emit(s.send_next, 0, true);
        s.fin_sent = true;
    }
    if (any && stream_carrier_) {
        // In-order carrier: nothing to resend, free what went out.
        s.send.drop_front(static_cast<std::size_t>(s.send_next - s.acked_offset));
        s.acked_offset = s.send_next;
        if (s.fin_sent) s.fin_acked = true;
        // Writers are woken at half of the 1 MiB that write_limit grants at the least, so they
        // return to real space and not for a few bytes.
        if (s.send.size() <= 524288) wake_writer(s);
    }
    return any;
}

void Conn::on_stream_acked(const StreamRange& r) {
    auto it = streams_.find(r.id);
    if (it == streams_.end()) return;
    StreamState& s = it->second;
    if (r.fin) s.fin_acked = true;
    const std::uint64_t end = r.offset + r.len;
    s.resend.remove(r.offset, end);
    std::optional<std::uint64_t> run;
    if (r.offset <= s.acked_offset && !s.reset_here && !s.reset_by_peer) {
        // The common in-order case. While the stream is not reset every range
        // held starts above the acknowledged offset, so this one needs no node:
        // the run it extends ends where the range held at its end does.
        run = end > s.acked_offset ? s.acked.end_of_run(end).value_or(end)
                                   : s.acked.end_of_run(s.acked_offset);
    } else {
        // An acknowledgement ahead of acked_offset is held until the hole before it closes. Ranges
        // for reset streams also come this way.
        s.acked.insert(r.offset, end);
        run = s.acked.end_of_run(s.acked_offset);
    }
    if (run && *run > s.acked_offset) {
        // After a reset the send buffer is empty, so n is 0. Otherwise, with acked_offset 1000 and
        // 1500 to 2000 held, acknowledging 1000 to 1500 frees 1000 bytes at once.
        std::uint64_t n = std::min<std::uint64_t>(*run - s.acked_offset, s.send.size());
        s.send.drop_front(static_cast<std::size_t>(n));
        s.acked_offset += n;
        // Ranges now below the acknowledged offset are removed, which keeps the fast path above
        // valid.
        s.acked.remove_below(s.acked_offset);
        s.resend.remove_below(s.acked_offset);
        wake_writer(s);
    }
}

void Conn::on_stream_lost(const StreamRange& r) {
    auto it = streams_.find(r.id);
    if (it == streams_.end()) return;
    StreamState& s = it->second;
    if (s.reset_here || s.reset_by_peer) return;
    // A packet can be declared lost after its bytes were acknowledged through a resend, so the
    // range is cut at acked_offset first.
    std::uint64_t start = std::max(r.offset, s.acked_offset);
    if (r.offset + r.len > start) {
        // Parts already acknowledged through another packet need no resend.
        std::uint64_t end = r.offset + r.len;
        s.resend.insert(start, end);
        const auto& acked = s.acked.ranges();
        auto it = acked.upper_bound(start);
        // The range before start may overlap it, so the scan steps back one. A loss of 100 to 400
        // with 200 to 300 acknowledged leaves 100 to 200 and 300 to 400 to resend.
        if (it != acked.begin()) --it;
        for (; it != acked.end() && it->first < end; ++it) s.resend.remove(it->first, it->second);
    }
    if (r.fin && !s.fin_acked) s.fin_resend = true;
}

// Builds one line for the session and one per stream, comparing send and receive offsets with
// their limits, which shows the window a stalled transfer is waiting for.
std::string Conn::debug_flow() const {
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::string out =
        "session: sent " + std::to_string(session_sent_) + " / max " +
        std::to_string(session_send_max_) + "; recv total " + std::to_string(session_received_) +
        " consumed " + std::to_string(session_consumed_) + " max " +
        std::to_string(session_receive_max_) + "; control " + std::to_string(control_.size()) +
        " pending_window " + std::to_string(pending_windows_.size()) + "\n";
    for (const auto& [id, s] : streams_) {
        out += "  stream " + std::to_string(id) + ": local " + b(s.local) + " send next " +
               std::to_string(s.send_next) + " end " + std::to_string(s.written_end()) + " max " +
               std::to_string(s.send_max) + " fin_req " + b(s.fin_requested) + " fin_sent " +
               b(s.fin_sent) + " | recv read " + std::to_string(s.read_offset) + " contig " +
               std::to_string(s.contiguous) + " highest " + std::to_string(s.highest) + " max " +
               std::to_string(s.receive_max) + " fin " +
               (s.final_size ? std::to_string(*s.final_size) : std::string("none")) +
               " | reset l " + b(s.reset_here) + " r " +
               (s.reset_by_peer ? std::to_string(*s.reset_by_peer) : std::string("none")) +
               " dropped " + b(s.dropped) + " waker " + b(static_cast<bool>(s.reader)) + "\n";
    }
    return out;
}

}  // namespace velkaron_link::conn
