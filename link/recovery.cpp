// Acknowledgements, loss detection, probe timeouts and the connection timers.
#include <algorithm>

#include "link/connection.hpp"

namespace velkaron_link::conn {

namespace {
constexpr std::size_t max_received_ranges = 32;
}

void Conn::record_received(std::uint64_t pn, bool eliciting, bool immediate, Instant now) {
    received_.insert(pn, pn + 1);
    while (received_.count() > max_received_ranges) received_.pop_lowest();
    if (auto top = received_.highest(); top && top->second == pn + 1) largest_received_at_ = now;
    if (!eliciting) return;
    ++ack_eliciting_since_ack_;
    if (ack_eliciting_since_ack_ >= (stream_carrier_ ? 32u : 2u) || immediate)
        ack_deadline_ = now;
    else if (!ack_deadline_)
        ack_deadline_ = now + 10ms;
}

std::uint64_t Conn::ack_delay_us(Instant now) const {
    if (!largest_received_at_ || now <= *largest_received_at_) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - *largest_received_at_).count());
}

// Highest range first; each after it gives the gap down from the one above.
void Conn::fill_ack_ranges(std::vector<frame::AckRange>& out) const {
    out.clear();
    const auto& m = received_.ranges();
    std::uint64_t above_start = 0;
    bool first = true;
    for (auto it = m.rbegin(); it != m.rend(); ++it) {
        std::uint64_t len = it->second - it->first;
        out.push_back({first ? 0 : above_start - it->second, len});
        above_start = it->first;
        first = false;
    }
}

std::optional<Frame> Conn::ack_frame(Instant now) const {
    auto top = received_.highest();
    if (!top) return std::nullopt;
    frame::Ack a;
    a.largest = top->second - 1;
    a.delay_us = ack_delay_us(now);
    fill_ack_ranges(a.ranges);
    return Frame(std::move(a));
}

void Conn::on_ack(std::uint64_t largest, std::uint64_t delay_us,
                  std::span<const frame::AckRange> ranges, Instant now) {
    if (stream_carrier_) return;
    if (unanswered_since_ && largest >= unanswered_since_->second) unanswered_since_.reset();
    auto& acked = newly_acked_;
    acked.clear();
    if (largest != UINT64_MAX) {
        std::uint64_t end = largest + 1;
        bool first = true;
        for (const auto& r : ranges) {
            if (!first) {
                if (r.gap > end) break;
                end -= r.gap;
            }
            first = false;
            if (r.length == 0 || r.length > end) break;
            std::uint64_t start = end - r.length;
            for (std::size_t i = sent_.lower_bound(start);
                 i < sent_.slots() && sent_.at(i).number < end; ++i)
                if (sent_.at(i).live) acked.emplace_back(sent_.at(i).number, sent_.take(i));
            end = start;
        }
        sent_.trim();
    }
    if (acked.empty()) return;
    largest_acked_ = largest_acked_ ? std::max(*largest_acked_, largest) : largest;
    auto highest = std::max_element(acked.begin(), acked.end(),
                                    [](const auto& x, const auto& y) { return x.first < y.first; });
    std::optional<Duration> sample;
    if (highest->first == largest) {
        Duration delay = std::min<Duration>(std::chrono::microseconds(delay_us), 1s);
        Duration s = (now - highest->second.sent) - delay;
        if (s < Duration::zero()) s = Duration::zero();
        sample = s;
        if (!srtt_) {
            srtt_ = s;
            rttvar_ = s / 2;
        } else {
            Duration diff = *srtt_ > s ? *srtt_ - s : s - *srtt_;
            rttvar_ = (3 * rttvar_ + diff) / 4;
            srtt_ = (7 * *srtt_ + s) / 8;
        }
    }
    std::uint64_t bytes = 0, bg = 0;
    for (const auto& [pn, p] : acked) {
        bytes += p.size;
        if (p.background) bg += p.size;
    }
    cc_.on_ack(bytes, bg, sample, highest->second.sent, now);
    pto_count_ = 0;
    for (const auto& [pn, p] : acked) p.retx.for_each_range([&](const StreamRange& r) {
        on_stream_acked(r);
    });
    acked.clear();
    detect_lost(now);
    gc_streams();
}

Duration Conn::pto() const {
    Duration s = srtt_.value_or(100ms);
    Duration base = s + std::max<Duration>(4 * rttvar_, 1ms) + 10ms;
    return base * (1u << std::min<std::uint32_t>(pto_count_, 6));
}

void Conn::detect_lost(Instant now) {
    if (sent_.empty()) return;
    Duration s = srtt_.value_or(100ms);
    Duration loss_delay = std::max<Duration>(s * 9 / 8, 1ms);
    Duration timeout = pto();
    // Lost: the live records before the first one that is not.
    std::size_t lost_end = 0;
    for (std::size_t i = 0; i < sent_.slots(); ++i) {
        const auto& slot = sent_.at(i);
        if (!slot.live) continue;
        const std::uint64_t pn = slot.number;
        const SentPacket& p = slot.value;
        bool is_lost = (largest_acked_ && *largest_acked_ >= pn + 3) ||
                       (largest_acked_ && *largest_acked_ > pn && now - p.sent >= loss_delay) ||
                       now - p.sent >= timeout;
        if (!is_lost) break;
        lost_end = i + 1;
    }
    if (lost_end == 0) return;
    if (now - sent_.front().value.sent >= timeout) {
        ++pto_count_;
        if (pto_count_ == 3) cc_.on_timeout(now);
    }
    for (std::size_t i = 0; i < lost_end; ++i) {
        if (!sent_.at(i).live) continue;
        SentPacket p = sent_.take(i);
        ++stats_.packets_lost;
        handle_lost_packet(p, now);
    }
    sent_.trim();
}

void Conn::handle_lost_packet(SentPacket& p, Instant now) {
    cc_.on_lost(p.size, p.background, p.sent, now);
    for (std::size_t i = 0; i < p.retx.range_count; ++i) on_stream_lost(p.retx.ranges[i]);
    for (auto& r : p.retx.more) {
        if (auto* sr = std::get_if<StreamRange>(&r)) {
            on_stream_lost(*sr);
        } else if (auto* w = std::get_if<WindowUpdate>(&r)) {
            pending_windows_.insert(w->id);
        } else {
            Frame& f = std::get<Frame>(r);
            if (auto* x = std::get_if<frame::Reset>(&f.v)) {
                if (streams_.count(x->id)) control_.push_back(std::move(f));
            } else if (auto* k = std::get_if<frame::Rekey>(&f.v)) {
                if (rekey_state_ == RekeyState::Initiated && rekey_key_ &&
                    std::ranges::equal(k->key, rekey_key_->public_key().bytes()))
                    control_.push_back(std::move(f));
            } else if (auto* rr = std::get_if<frame::RekeyReply>(&f.v)) {
                if (rekey_state_ == RekeyState::Replied && rr->ciphertext == rekey_reply_ct_)
                    control_.push_back(std::move(f));
            } else {
                control_.push_back(std::move(f));
            }
        }
    }
}

std::optional<Instant> Conn::poll_timeout() const {
    if (close_reason_ && !pending_close_) return std::nullopt;
    if (close_reason_) return std::nullopt;
    std::optional<Instant> t;
    auto consider = [&](Instant x) {
        if (!t || x < *t) t = x;
    };
    if (!established_) consider(created_ + settings_.establish_timeout);
    consider(last_received_ + settings_.idle_timeout);
    if (unanswered_since_ && settings_.keepalive && established_) {
        consider(unanswered_since_->first + settings_.ping_timeout);
        consider(next_ping_);
    }
    if (ack_deadline_) consider(*ack_deadline_);
    if (settings_.keepalive && established_) consider(last_sent_ + *settings_.keepalive);
    if (role_ == Role::Initiator && established_ && rekey_state_ == RekeyState::Idle) {
        if (activity_) consider(last_rekey_ + settings_.rekey_after);
        // A reached packet limit is due now.
        if (packets_since_rekey_ >= settings_.rekey_packets) consider(last_sent_);
    }
    if (!sent_.empty()) consider(sent_.front().value.sent + pto());
    if (!stream_carrier_) {
        bool work = false;
        if (established_)
            for (const auto& q : datagrams_) work = work || !q.empty();
        work = work || has_stream_work();
        if (work)
            if (auto p = cc_.next_paced()) consider(*p);
    }
    if (probe_ && probe_->sent) consider(*probe_->sent + 1s);
    return t;
}

void Conn::handle_timeout(Instant now) {
    if (close_reason_) return;
    if (!established_ && created_ + settings_.establish_timeout <= now) {
        close_local(CloseReason::of(CloseReason::Kind::NotEstablished));
        return;
    }
    if (last_received_ + settings_.idle_timeout <= now) {
        close_local(CloseReason::of(CloseReason::Kind::Idle));
        return;
    }
    if (unanswered_since_ && settings_.keepalive && established_) {
        if (unanswered_since_->first + settings_.ping_timeout <= now) {
            close_local(CloseReason::of(CloseReason::Kind::Idle));
            return;
        }
        if (next_ping_ <= now) {
            next_ping_ = now + 1s;
            control_.push_back(Frame(frame::Ping{}));
        }
    }
    const Path& inner = path_.innermost();
    if (inner.is_stream() && inner.is_closed() && !probe_) {
        close_silently(CloseReason::of(CloseReason::Kind::CarrierFailed));
        return;
    }
    if (settings_.keepalive && established_ && last_sent_ + *settings_.keepalive <= now) {
        bool queued = false;
        for (const auto& f : control_) queued = queued || f.is<frame::Ping>();
        if (!queued) control_.push_back(Frame(frame::Ping{}));
    }
    if (role_ == Role::Initiator && established_ && rekey_state_ == RekeyState::Idle &&
        ((last_rekey_ + settings_.rekey_after <= now && activity_) ||
         packets_since_rekey_ >= settings_.rekey_packets))
        start_rekey(now);
    if (probe_ && probe_->sent && *probe_->sent + 1s <= now) {
        if (probe_->challenges >= 3)
            probe_.reset();
        else
            probe_->due = true;
    }
    detect_lost(now);
}

void Conn::set_keepalive(std::optional<Duration> k) {
    if (k == settings_.keepalive) return;
    settings_.keepalive = k;
    signals_->wake_driver();
}

bool Conn::pinged_twice_within(Duration d, Instant now) const {
    if (!last_ping_ || !ping_before_) return false;
    return now - *ping_before_ < d;
}

void Conn::start_rekey(Instant now) {
    rekey_key_ = velkaron_crypto::kem::KemSecretKey::generate();
    rekey_state_ = RekeyState::Initiated;
    const auto key = rekey_key_->public_key().bytes();
    control_.push_back(Frame(frame::Rekey{Bytes(key.begin(), key.end())}));
    last_rekey_ = now;
    activity_ = false;
}

}  // namespace velkaron_link::conn
