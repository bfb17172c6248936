#include "link/connection.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/derive.hpp"
#include "crypto/random.hpp"
#include "crypto/sign.hpp"
#include "encoding/varint.hpp"
#include "link/packet.hpp"

namespace velkaron_link::conn {

namespace {

constexpr Duration previous_key_grace = 5s;
constexpr std::string_view proof_context = "velkaron device proof";

bool allowed_before_established(const Frame& f) {
    return f.is<frame::Padding>() || f.is<frame::Ack>() || f.is<frame::Rekey>() ||
           f.is<frame::RekeyReply>() || f.is<frame::CloseReason>() || f.is<frame::Proof>();
}

bool ack_eliciting_frame(const Frame& f) {
    return !(f.is<frame::Padding>() || f.is<frame::Ack>() || f.is<frame::CloseReason>());
}

// The same questions of a received frame, whose stream and ack frames may be views.
bool allowed_before_established(const frame::FrameList::Item& item) {
    if (auto* f = std::get_if<Frame>(&item)) return allowed_before_established(*f);
    return std::holds_alternative<frame::AckView>(item);
}

bool ack_eliciting_frame(const frame::FrameList::Item& item) {
    if (auto* f = std::get_if<Frame>(&item)) return ack_eliciting_frame(*f);
    return std::holds_alternative<frame::StreamView>(item);
}

bool answered_at_once(const frame::FrameList::Item& item) {
    const Frame* f = std::get_if<Frame>(&item);
    return f && (f->is<frame::Ping>() || f->is<frame::PathChallenge>() || f->is<frame::Rekey>() ||
                 f->is<frame::RekeyReply>() || f->is<frame::Proof>());
}

frame::StreamView view_of(const frame::Stream& s) {
    return {s.id, s.offset, s.data, s.fin, s.service, s.priority};
}

bool kept_for_resend(const Frame& f) {
    return !(f.is<frame::Ping>() || f.is<frame::PathChallenge>() || f.is<frame::PathResponse>() ||
             f.is<frame::CloseReason>());
}

Bytes proof_message(const Key32& hash, const Key32& identity, const Key32& device) {
    Bytes m(proof_context.begin(), proof_context.end());
    m.insert(m.end(), hash.begin(), hash.end());
    m.insert(m.end(), identity.begin(), identity.end());
    m.insert(m.end(), device.begin(), device.end());
    return m;
}

}  // namespace

const char* stream_error_text(StreamError e) {
    switch (e) {
        case StreamError::ConnectionAborted:
            return "connection aborted";
        case StreamError::NotConnected:
            return "not connected";
        case StreamError::ConnectionReset:
            return "connection reset";
        case StreamError::BrokenPipe:
            return "broken pipe";
    }
    return "";
}

Conn::Conn(ConnInit init, Instant now)
    : role_(init.role),
      handshake_hash_(init.keys.handshake_hash),
      chaining_key_(init.keys.chaining_key),
      local_index_(init.local_index),
      peer_index_(init.peer_index),
      counter_(init.counter),
      peer_static_(init.peer_static),
      peer_link_key_(std::move(init.peer_link_key)),
      admission_(init.admission),
      directory_(std::move(init.directory)),
      identity_(std::move(init.identity)),
      settings_(std::move(init.settings)),
      signals_(init.signals ? std::move(init.signals) : std::make_shared<SessionSignals>()),
      random_(init.random ? std::move(init.random)
                          : std::function<void(std::span<std::uint8_t>)>(
                                velkaron_crypto::random::fill_random)),
      path_(std::move(init.path)),
      may_send_(init.role == Role::Initiator),
      next_ping_(now),
      created_(now),
      last_received_(now),
      last_sent_(now),
      last_rekey_(now),
      cc_(now),
      next_own_id_(init.role == Role::Initiator ? 1 : 2) {
    bool initiator = role_ == Role::Initiator;
    send_key_.key = initiator ? init.keys.key1 : init.keys.key2;
    recv_key_.key = initiator ? init.keys.key2 : init.keys.key1;
    stream_carrier_ = path_.is_stream();
    if (initiator) {
        control_.push_back(own_proof());
        start_rekey(now);
    }
}

// ---------------------------------------------------------------- receiving

bool Conn::recv_packet(std::span<const std::uint8_t> in, const Path& path, Instant now) {
    if (close_reason_) return false;
    if (in.size() < packet::min_data_packet || in.size() > packet::max_data_packet ||
        in[0] != packet::kind_data || in[1] > 1 || in[2] != 0 || in[3] != 0) {
        ++stats_.packets_rejected;
        return false;
    }
    std::uint64_t pn = packet::read_u64(in, 8);
    if (!replay_.is_fresh(pn)) {
        ++stats_.packets_rejected;
        return false;
    }
    std::array<std::uint8_t, packet::max_packet> buf;
    std::memcpy(buf.data(), in.data(), in.size());
    std::span<std::uint8_t> p(buf.data(), in.size());
    std::uint8_t phase = in[1];
    bool with_next = false;
    std::optional<std::pair<std::size_t, std::size_t>> range;
    if (phase == recv_key_.phase) {
        range = recv_key_.open(pn, p);
    } else {
        if (next_recv_key_ && next_recv_key_->phase == phase) {
            range = next_recv_key_->open(pn, p);
            with_next = range.has_value();
        }
        if (!range && prev_recv_key_ && prev_recv_key_->phase == phase && now < prev_recv_until_) {
            std::memcpy(buf.data(), in.data(), in.size());  // a failed open may clear the buffer
            range = prev_recv_key_->open(pn, p);
        }
    }
    if (!range) {
        ++stats_.packets_rejected;
        return false;
    }
    replay_.update(pn);
    ++stats_.packets_received;
    stats_.bytes_received += in.size();
    last_received_ = now;
    if (stream_carrier_) unanswered_since_.reset();
    activity_ = true;
    if (with_next) {
        prev_recv_key_ = recv_key_;
        prev_recv_until_ = now + previous_key_grace;
        recv_key_ = *next_recv_key_;
        next_recv_key_.reset();
        if (pending_send_key_) {
            send_key_ = *pending_send_key_;
            pending_send_key_.reset();
        }
        complete_rekey(now);
    }
    if (!may_send_) {
        may_send_ = true;
        events_.push_back({ConnEvent::Kind::Confirmed, {}, counter_});
        control_.push_front(own_proof());
    }
    receive_plaintext(ByteView(buf.data() + range->first, range->second - range->first), pn, path,
                      now);
    return true;
}

void Conn::receive_plaintext(ByteView plaintext, std::uint64_t pn, const Path& path, Instant now) {
    if (auto e = frame::decode_frames_into(plaintext, received_frames_)) {
        received_frames_.clear();
        close_local(CloseReason::protocol_violation(e->display()));
        return;
    }
    process_frames(received_frames_, pn, path, now);
    // The views point into the packet, which is gone once this returns.
    received_frames_.clear();
}

void Conn::process_plaintext_for_test(ByteView plaintext, std::uint64_t pn, const Path& path,
                                      Instant now) {
    if (close_reason_) return;
    last_received_ = now;
    may_send_ = true;
    receive_plaintext(plaintext, pn, path, now);
}

void Conn::establish_for_test(Instant now) {
    may_send_ = true;
    peer_proof_accepted_ = own_proof_sent_ = first_rekey_done_ = true;
    maybe_establish(now);
}

void Conn::process_frames(frame::FrameList& frames, std::uint64_t pn, const Path& path,
                          Instant now) {
    maybe_establish(now);
    if (!established_) {
        for (const auto& f : frames.items) {
            if (!allowed_before_established(f)) {
                if (stream_carrier_)
                    close_local(CloseReason::protocol_violation("frame before device proof"));
                return;
            }
        }
    }
    bool eliciting = false, immediate = false;
    for (const auto& f : frames.items) {
        if (ack_eliciting_frame(f)) eliciting = true;
        if (answered_at_once(f)) immediate = true;
    }
    for (auto& item : frames.items) {
        if (auto* s = std::get_if<frame::StreamView>(&item)) {
            on_stream_frame(*s);
            if (close_reason_) return;
            continue;
        }
        if (auto* a = std::get_if<frame::AckView>(&item)) {
            on_ack(a->largest, a->delay_us, frames.ranges_of(*a), now);
            if (close_reason_) return;
            continue;
        }
        std::visit(
            [&](auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, frame::Ping>) {
                    ping_before_ = last_ping_;
                    last_ping_ = now;
                } else if constexpr (std::is_same_v<T, frame::Ack>) {
                    on_ack(x.largest, x.delay_us, x.ranges, now);
                } else if constexpr (std::is_same_v<T, frame::Stream>) {
                    on_stream_frame(view_of(x));
                } else if constexpr (std::is_same_v<T, frame::Reset>) {
                    on_reset_frame(x);
                } else if constexpr (std::is_same_v<T, frame::Window>) {
                    if (x.id == 0) {
                        session_send_max_ = std::max(session_send_max_, x.max);
                    } else if (auto it = streams_.find(x.id); it != streams_.end()) {
                        it->second.send_max = std::max(it->second.send_max, x.max);
                    }
                } else if constexpr (std::is_same_v<T, frame::Datagram>) {
                    on_datagram(x);
                } else if constexpr (std::is_same_v<T, frame::PathChallenge>) {
                    // One answer per path: a flood of challenges keeps only the latest.
                    for (auto& r : path_responses_)
                        if (r.path.same(path)) {
                            r.token = x.token;
                            return;
                        }
                    path_responses_.push_back({path, x.token});
                } else if constexpr (std::is_same_v<T, frame::PathResponse>) {
                    if (probe_ && probe_->token == x.token && probe_->path.same(path)) migrate(now);
                } else if constexpr (std::is_same_v<T, frame::ObservedAddress>) {
                    observed_ = x;
                } else if constexpr (std::is_same_v<T, frame::Rekey>) {
                    if (role_ == Role::Initiator)
                        protocol_error("rekey from responder");
                    else
                        on_rekey(x, now);
                } else if constexpr (std::is_same_v<T, frame::RekeyReply>) {
                    on_rekey_reply(x, now);
                } else if constexpr (std::is_same_v<T, frame::CloseReason>) {
                    close_silently(CloseReason::closed_by_peer(x.text));
                } else if constexpr (std::is_same_v<T, frame::Proof>) {
                    if (!peer_proof_accepted_) on_proof(x);
                }
            },
            std::get<Frame>(item).v);
        if (close_reason_) return;
    }
    record_received(pn, eliciting, immediate, now);
    if (!path.same(path_) && !(probe_ && probe_->path.same(path))) {
        std::uint64_t token;
        random_(std::span(reinterpret_cast<std::uint8_t*>(&token), sizeof token));
        probe_ = Probe{path, token, std::nullopt, true, 0};
    }
    maybe_establish(now);
    signals_->wake_driver();
}

bool Conn::protocol_error(const char* text) {
    close_local(CloseReason::protocol_violation(text));
    return false;
}

void Conn::migrate(Instant now) {
    path_ = probe_->path;
    probe_.reset();
    stream_carrier_ = path_.is_stream();
    cc_ = cc::Controller(now);
    srtt_.reset();
    queue_observed_address();
}

void Conn::queue_observed_address() {
    if (std::holds_alternative<Path::Stream>(path_.innermost().variant()) &&
        !path_.innermost().remote_addr())
        return;
    auto addr = path_.remote_addr();
    if (!addr) return;
    frame::ObservedAddress o;
    o.ip.assign(addr->ip.begin(), addr->ip.begin() + (addr->v6 ? 16 : 4));
    o.port = addr->port;
    control_.push_back(Frame(std::move(o)));
}

// ---------------------------------------------------------------- rekey

void Conn::on_rekey(const frame::Rekey& f, Instant) {
    const Key32 h = velkaron_crypto::derive::hash(f.key);
    if (rekey_state_ == RekeyState::Replied) {
        if (h == rekey_key_hash_) control_.push_back(Frame(frame::RekeyReply{rekey_reply_ct_}));
        return;
    }
    auto pk = velkaron_crypto::kem::KemPublicKey::from_bytes(f.key);
    if (!pk) {
        protocol_error("rekey key");
        return;
    }
    auto enc = pk->encapsulate();
    handshake::RekeyKeys rk = handshake::rekey(chaining_key_, enc.shared_key);
    chaining_key_ = rk.chaining_key;
    next_recv_key_ = keys::DirKey{rk.first, static_cast<std::uint8_t>(recv_key_.phase ^ 1)};
    pending_send_key_ = keys::DirKey{rk.second, static_cast<std::uint8_t>(send_key_.phase ^ 1)};
    rekey_state_ = RekeyState::Replied;
    rekey_reply_ct_ = std::move(enc.ciphertext);
    rekey_key_hash_ = h;
    control_.push_back(Frame(frame::RekeyReply{rekey_reply_ct_}));
}

void Conn::on_rekey_reply(const frame::RekeyReply& f, Instant now) {
    if (rekey_state_ != RekeyState::Initiated || !rekey_key_) return;
    auto shared = rekey_key_->decapsulate(f.ciphertext);
    if (!shared) {
        protocol_error("rekey reply");
        return;
    }
    handshake::RekeyKeys rk = handshake::rekey(chaining_key_, *shared);
    chaining_key_ = rk.chaining_key;
    send_key_ = keys::DirKey{rk.first, static_cast<std::uint8_t>(send_key_.phase ^ 1)};
    prev_recv_key_ = recv_key_;
    prev_recv_until_ = now + previous_key_grace;
    recv_key_ = keys::DirKey{rk.second, static_cast<std::uint8_t>(recv_key_.phase ^ 1)};
    complete_rekey(now);
    ack_deadline_ = now;
}

void Conn::complete_rekey(Instant now) {
    rekey_state_ = RekeyState::Idle;
    rekey_key_.reset();
    ++stats_.rekeys;
    last_rekey_ = now;
    packets_since_rekey_ = 0;
    first_rekey_done_ = true;
}

// ---------------------------------------------------------------- proofs

Frame Conn::own_proof() const {
    frame::Proof p;
    if (identity_ && identity_->key) {
        frame::ProofBody b;
        b.identity = identity_->identity;
        b.device_key = identity_->key->public_key();
        b.signature =
            identity_->key->sign(proof_message(handshake_hash_, b.identity, b.device_key));
        p.body = b;
    }
    return Frame(p);
}

void Conn::on_proof(const frame::Proof& f) {
    using Rule = IdentityRule::Kind;
    const bool known = admission_.kind == Admission::Kind::Known;
    const Rule rule = admission_.kind == Admission::Kind::Secret ? admission_.expect_identity.kind
                                                                 : Rule::AnyIdentity;
    auto reject = [&] { close_local(CloseReason::of(CloseReason::Kind::DeviceProofRejected)); };
    if (!f.body) {
        if (known || rule != Rule::AnyIdentity) return reject();
        peer_proof_accepted_ = true;
        return;
    }
    const auto& b = *f.body;
    if (!velkaron_crypto::sign::verify(
            b.device_key, proof_message(handshake_hash_, b.identity, b.device_key), b.signature))
        return reject();
    bool verified = directory_ && directory_->verify_device(b.identity, b.device_key, peer_static_);
    if (!verified) {
        if (known || rule == Rule::VouchedIdentity || admission_.need_directory) return reject();
        if (rule == Rule::ExpectedIdentity && b.identity != admission_.expect_identity.identity)
            return reject();
        if (admission_.expect_device && *admission_.expect_device != b.device_key) return reject();
    }
    peer_identity_ = PeerIdentity{verified, b.identity, b.device_key};
    peer_proof_accepted_ = true;
}

bool Conn::recheck_identity() {
    if (!peer_identity_) return true;
    bool ok = directory_ && directory_->verify_device(peer_identity_->identity,
                                                      peer_identity_->device_key, peer_static_);
    if (ok) {
        peer_identity_->verified = true;
        return true;
    }
    if (peer_identity_->verified) {
        close_local(CloseReason::of(CloseReason::Kind::DeviceProofRejected));
        return false;
    }
    return true;
}

void Conn::maybe_establish(Instant now) {
    if (close_reason_ || established_ || !peer_proof_accepted_ || !own_proof_sent_ ||
        !first_rekey_done_)
        return;
    established_ = now;
    queue_observed_address();
    events_.push_back({ConnEvent::Kind::Established, {}, 0});
    signals_->wake_changed();
    signals_->wake_driver();
}

void Conn::check() {
    if (established_ && !close_reason_) {
        control_.push_back(Frame(frame::Ping{}));
        signals_->wake_driver();
    }
}

// ---------------------------------------------------------------- closing

void Conn::close_local(CloseReason reason) {
    if (close_reason_) return;
    if (may_send_) {
        std::string text;
        if (reason.kind == CloseReason::Kind::ClosedLocally)
            text = reason.detail;
        else if (reason.kind == CloseReason::Kind::ProtocolViolation && settings_.agent)
            text = reason.text() + "; " + *settings_.agent;
        else
            text = reason.text();
        pending_close_ = std::move(text);
    }
    close_silently(std::move(reason));
}

void Conn::close_silently(CloseReason reason) {
    if (close_reason_) return;
    close_reason_ = reason;
    for (auto& [ch, sub] : subscriptions_) {
        sub.second->ended = true;
        if (sub.second->waker) waker_list_.push_back(sub.second->waker);
    }
    subscriptions_.clear();
    events_.push_back({ConnEvent::Kind::Closed, std::move(reason), 0});
    wake_all();
}

void Conn::abandon() {
    close_silently(CloseReason::closed_locally("abandoned"));
}

void Conn::wake_all() {
    for (auto& [id, s] : streams_) {
        if (s.reader) std::exchange(s.reader, nullptr)();
        if (s.writer) std::exchange(s.writer, nullptr)();
    }
    signals_->wake_changed();
    signals_->wake_driver();
}

// ---------------------------------------------------------------- sending

Bytes Conn::seal_buf(Bytes buf, Instant now) {
    (void)now;
    buf.resize(buf.size() + packet::tag_size);
    std::uint64_t pn = next_pn_++;
    send_key_.seal(peer_index_, pn, buf);
    ++stats_.packets_sent;
    stats_.bytes_sent += buf.size();
    return buf;
}

Bytes Conn::take_packet_buffer() {
    Bytes buf;
    if (!packet_pool_.empty()) {
        buf = std::move(packet_pool_.back());
        packet_pool_.pop_back();
    }
    buf.reserve(packet::max_data_packet);
    buf.resize(packet::header_size);
    return buf;
}

void Conn::recycle_packet(Bytes&& packet) {
    // A few batches' worth; more would only hold memory.
    if (packet_pool_.size() >= 64 || packet.capacity() < packet::max_data_packet) return;
    packet.clear();
    packet_pool_.push_back(std::move(packet));
}

Bytes Conn::seal_frames(const Frame& f, Instant now) {
    Bytes buf = take_packet_buffer();
    f.encode_into(buf);
    last_sent_ = now;
    return seal_buf(std::move(buf), now);
}

std::size_t Conn::levels_allowed(Instant now) {
    if (stream_carrier_) return 3;
    bool interactive_work =
        (established_ && !datagrams_[1].empty()) || has_stream_work_in(Priority::Interactive);
    Priority c = interactive_work ? Priority::Interactive : Priority::Background;
    if (!(cc_.is_paced_now(c, now) && cc_.in_flight() < cc_.window())) return 1;
    if (cc_.background_in_flight() < cc_.effective_background_limit()) return 3;
    return 2;
}

std::optional<Transmit> Conn::poll_transmit(Instant now) {
    if (!may_send_) return std::nullopt;
    if (pending_close_) {
        Frame f(frame::CloseReason{std::move(*pending_close_)});
        pending_close_.reset();
        return Transmit{path_, seal_frames(f, now)};
    }
    if (close_reason_) return std::nullopt;
    // Timers must fire even when the caller never waits for a deadline.
    if (auto t = poll_timeout(); t && *t <= now) {
        handle_timeout(now);
        if (pending_close_) return poll_transmit(now);
        if (close_reason_) return std::nullopt;
    }
    if (probe_ && probe_->due) {
        probe_->due = false;
        probe_->sent = now;
        ++probe_->challenges;
        return Transmit{probe_->path, seal_frames(Frame(frame::PathChallenge{probe_->token}), now)};
    }
    if (!path_responses_.empty()) {
        PathResponseEntry r = std::move(path_responses_.back());
        path_responses_.pop_back();
        return Transmit{r.path, seal_frames(Frame(frame::PathResponse{r.token}), now)};
    }
    return build_ordinary(now);
}

std::optional<Transmit> Conn::build_ordinary(Instant now) {
    const bool established = established_.has_value();
    const bool ack_due = ack_deadline_ && *ack_deadline_ <= now;
    const bool control_ready =
        !control_.empty() && (established || allowed_before_established(control_.front()));
    bool data = false;
    if (established) {
        for (int l = 0; l < 3 && !data; ++l)
            data = !datagrams_[l].empty() || has_stream_work_in(static_cast<Priority>(l));
    }
    const bool windows_waiting = established && !pending_windows_.empty();
    if (!(control_ready || ack_due || data || windows_waiting)) return std::nullopt;
    const std::size_t levels = levels_allowed(now);
    if (!(control_ready || ack_due) && !(windows_waiting && levels >= 2)) {
        bool any = false;
        for (std::size_t l = 0; l < levels && !any; ++l)
            any = !datagrams_[l].empty() || has_stream_work_in(static_cast<Priority>(l));
        if (!any) return std::nullopt;
    }

    Bytes buf = take_packet_buffer();
    RetxList retx;
    bool eliciting = false, background = false, has_data = false, proof = false;
    const std::size_t base = packet::header_size;
    auto used = [&] { return buf.size() - base; };

    if (control_ready && control_.front().is<frame::Rekey>() &&
        control_.front().encoded_len() + (ack_eliciting_since_ack_ > 0 || ack_due ? 64 : 0) >
            ordinary_frame_room) {
        // The rekey frame nearly fills a packet: it goes first and alone,
        // with the room checked exactly.
        Frame f = std::move(control_.front());
        control_.pop_front();
        if (f.encoded_len() <= max_frame_room) {
            f.encode_into(buf);
            retx.more.emplace_back(std::move(f));
            eliciting = true;
        }
    } else {
        if (ack_eliciting_since_ack_ > 0 || ack_due) {
            if (auto top = received_.highest()) {
                fill_ack_ranges(ack_ranges_);
                frame::encode_ack(buf, top->second - 1, ack_delay_us(now), ack_ranges_);
                ack_eliciting_since_ack_ = 0;
                ack_deadline_.reset();
            }
        }
        while (!control_.empty()) {
            Frame& f = control_.front();
            if (!established && !allowed_before_established(f)) break;
            std::size_t len = f.encoded_len();
            if (used() + len > ordinary_frame_room) break;
            f.encode_into(buf);
            if (f.is<frame::Proof>()) proof = true;
            if (ack_eliciting_frame(f)) eliciting = true;
            if (kept_for_resend(f)) retx.more.emplace_back(std::move(f));
            control_.pop_front();
        }
        if (established) {
            if (levels >= 2) {
                for (auto it = pending_windows_.begin(); it != pending_windows_.end();) {
                    std::uint64_t id = *it;
                    std::uint64_t max;
                    if (id == 0) {
                        max = session_receive_max_;
                    } else if (auto s = streams_.find(id); s != streams_.end()) {
                        max = s->second.receive_max;
                    } else {
                        it = pending_windows_.erase(it);
                        continue;
                    }
                    Frame f(frame::Window{id, max});
                    if (used() + f.encoded_len() > ordinary_frame_room) break;
                    f.encode_into(buf);
                    retx.more.emplace_back(WindowUpdate{id});
                    eliciting = true;
                    it = pending_windows_.erase(it);
                }
            }
            for (std::size_t l = 0; l < levels; ++l) {
                auto& q = datagrams_[l];
                while (!q.empty()) {
                    frame::Datagram d{q.front().first, {}};
                    std::size_t n = q.front().second.size();
                    // {0: 7, 1: 16 bytes, 2: data}
                    std::size_t len = 23 + velkaron_encoding::varint::varint_len(n << 3 | 2) + n;
                    if (used() + len > ordinary_frame_room) break;
                    d.data = std::move(q.front().second);
                    q.pop_front();
                    Frame(std::move(d)).encode_into(buf);
                    eliciting = true;
                    if (!has_data) {
                        has_data = true;
                        background = l == 2;
                    }
                }
                std::size_t before = buf.size();
                fill_streams(static_cast<Priority>(l), buf, base + ordinary_frame_room, retx);
                if (buf.size() != before) {
                    eliciting = true;
                    if (!has_data) {
                        has_data = true;
                        background = l == 2;
                    }
                }
            }
        }
    }
    if (buf.size() == base) {
        recycle_packet(std::move(buf));
        return std::nullopt;
    }
    std::uint64_t pn = next_pn_;
    Bytes sealed = seal_buf(std::move(buf), now);
    after_send(pn, std::move(retx), sealed.size(), eliciting, background, now);
    if (proof) {
        own_proof_sent_ = true;
        maybe_establish(now);
    }
    if (stream_carrier_) gc_streams();
    return Transmit{path_, std::move(sealed)};
}

void Conn::after_send(std::uint64_t pn, RetxList&& retx, std::size_t size, bool eliciting,
                      bool background, Instant now) {
    last_sent_ = now;
    if (!eliciting) return;
    if (!stream_carrier_) {
        sent_.push_back(pn, SentPacket{std::move(retx), now, size, background});
        cc_.on_sent(size, background);
    }
    ++packets_since_rekey_;
    activity_ = true;
    if (!unanswered_since_) {
        unanswered_since_ = std::pair{now, pn};
        next_ping_ = now + 1s;
    }
}

std::optional<std::uint64_t> Conn::cwnd() const {
    if (stream_carrier_) return std::nullopt;
    return cc_.window();
}

}  // namespace velkaron_link::conn
