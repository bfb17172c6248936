// The showing side's loop: datagrams, incoming channels and their messages,
// and the attempt and code deadlines, handled one at a time.
#include <map>

#include "contact/pairing_run.hpp"
#include "platform/notify.hpp"
#include "platform/timer.hpp"

namespace velkaron_contact::pairing {

namespace udp = velkaron_platform::udp;
namespace timer = velkaron_platform::timer;
namespace channel = velkaron_platform::channel;
using velkaron_platform::runtime::Task;

// Binding happens here rather than in run, so local_addr can give the port before pairing starts.
// No task runs and no lifetime counts until run is called.
std::expected<Shower, ContactError> Shower::bind(velkaron_platform::runtime::Handle rt,
                                                 const asio::ip::udp::endpoint& at,
                                                 LocalDevice local, code::PairingCode code,
                                                 Duration attempt_limit, Duration lifetime) {
    auto socket = udp::Socket::bind(rt.executor(), at);
    if (!socket) return std::unexpected(ContactError::io(socket.error()));
    return Shower(std::move(rt), std::move(*socket), std::move(local), code, attempt_limit,
                  lifetime);
}

Shower Shower::with_channels(channel::Receiver<IncomingPairing> channels) && {
    channels_.emplace(std::move(channels));
    return std::move(*this);
}

namespace {

// Events are queued only this deep: a flooding sender waits (and the
// system drops its datagrams) rather than growing memory.
constexpr std::size_t event_queue = 64;

// One queue carries events from all the readers, and kind decides which fields are filled: from
// for Datagram, error for the two failures, number for a channel's message or failure, channel for
// Incoming. An Incoming event arrives with number 0, and the loop assigns the real one.
struct Event {
    enum class Kind : std::uint8_t {
        Datagram,
        UdpFailed,
        Incoming,
        ChannelMessage,
        ChannelFailed,
    } kind;
    asio::ip::udp::endpoint from;
    std::vector<std::uint8_t> bytes;
    std::error_code error;
    std::uint64_t number = 0;
    ble::ChannelPtr channel;
};

// Turns datagrams into events until the socket fails or the queue closes. A socket failure is
// itself queued, as the last event, and ends the pairing.
asio::awaitable<void> read_udp(std::shared_ptr<udp::Socket> socket, channel::Sender<Event> out) {
    udp::RecvBatch batch(8, max_message);
    for (;;) {
        auto n = co_await socket->receive_batch(batch);
        if (!n) {
            // Braced temporaries stay out of co_await expressions: g++ 12 may
            // destroy them twice.
            Event failed{Event::Kind::UdpFailed, {}, {}, n.error(), 0, nullptr};
            (void)co_await out.send(std::move(failed));
            co_return;
        }
        for (std::size_t i = 0; i < *n; ++i) {
            // A datagram cut off at max_message is dropped here, since its remaining bytes are not
            // the whole message.
            if (batch.truncated(i)) continue;
            const auto d = batch.data(i);
            Event e{Event::Kind::Datagram, batch.source(i), {d.begin(), d.end()}, {}, 0, nullptr};
            if (!co_await out.send(std::move(e))) co_return;
        }
    }
}

asio::awaitable<void> read_incoming(channel::Receiver<IncomingPairing> in,
                                    channel::Sender<Event> out) {
    for (;;) {
        auto next = co_await in.recv();
        // The source of channels has closed. This ends the task without an event, so pairing goes
        // on over UDP and the channels already in hand.
        if (!next) co_return;
        Event e{Event::Kind::Incoming, {}, std::move(next->first), {}, 0, next->channel};
        if (!co_await out.send(std::move(e))) co_return;
    }
}

// Reads one message each time the loop says go, so nothing is read from the
// channel once the loop has stopped asking.
asio::awaitable<void> read_channel(std::uint64_t number, ble::ChannelPtr ch,
                                   velkaron_platform::notify::Notify go,
                                   channel::Sender<Event> out) {
    for (;;) {
        // Waits even before the first read, because the channel's first message came with the
        // Incoming event and has to be answered first. The 15 s limit starts after this wait, so
        // time the loop spends on an answer does not count.
        co_await go.notified();
        auto r = co_await timer::timeout(channel_read_limit, read_message(*ch));
        // The outer result is empty on a timeout and the inner one holds a read error. Both end
        // the reader, and the loop then closes the channel.
        if (!r || !*r) {
            const auto ec = !r ? std::make_error_code(std::errc::timed_out) : r->error();
            Event failed{Event::Kind::ChannelFailed, {}, {}, ec, number, nullptr};
            (void)co_await out.send(std::move(failed));
            co_return;
        }
        Event e{Event::Kind::ChannelMessage, {}, std::move(**r), {}, number, nullptr};
        if (!co_await out.send(std::move(e))) co_return;
    }
}

// What the loop holds for one open channel. The reader waits on its own copy of go, and the loop
// wakes it through this one.
struct InHand {
    ble::ChannelPtr channel;
    velkaron_platform::notify::Notify go;
    Task<void> reader;
};

// Answers the typer's resent info with the final message for a while.
asio::awaitable<void> linger_on(std::shared_ptr<udp::Socket> socket, asio::ip::udp::endpoint typer,
                                std::vector<std::uint8_t> final_message) {
    udp::RecvBatch batch(8, max_message);
    // Fixed once, so further datagrams do not extend the time. At one resend per 300 ms, 5 s
    // leaves room for about 16 repeats.
    const auto until = Clock::now() + linger;
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) co_return;
        auto n = co_await timer::timeout(left, socket->receive_batch(batch));
        if (!n || !*n) co_return;
        for (std::size_t i = 0; i < **n; ++i) {
            if (batch.truncated(i) || batch.source(i) != typer) continue;
            auto m = parse(batch.data(i));
            // The same sealed bytes go out each time, so the info needs no opening again. A failed
            // send is ignored because the next resend brings another try.
            if (m && m->first == msg_info) (void)socket->try_send_to(final_message, typer);
        }
    }
}

}  // namespace

asio::awaitable<std::expected<Paired, ContactError>> Shower::run() && {
    using Result = std::expected<Paired, ContactError>;
    ShowerState state(local_, code_.password(), code_.channel());
    // Measured from the start of run and not moved by new attempts.
    const auto expiry = Clock::now() + lifetime_;

    // The loop keeps tx itself and gives each reader a copy, so rx stays open even when all
    // readers have ended.
    auto [tx, rx] = channel::bounded<Event>(event_queue);
    auto udp_reader = rt_.spawn([socket = socket_, tx]() { return read_udp(socket, tx); });
    Task<void> incoming_reader;
    if (channels_) {
        incoming_reader = rt_.spawn([in = std::move(*channels_), tx]() mutable {
            return read_incoming(std::move(in), tx);
        });
        channels_.reset();
    }
    std::map<std::uint64_t, InHand> in_hand;
    // Numbers are not reused, so an event still queued from a closed channel cannot be taken for a
    // newer channel's.
    std::uint64_t next_number = 1;

    // Does nothing for a number that is already gone, as when a failure event arrives after the
    // channel was closed.
    const auto close_channel = [&](std::uint64_t number) {
        auto it = in_hand.find(number);
        if (it == in_hand.end()) return;
        it->second.reader.abort();
        it->second.channel->shutdown();
        in_hand.erase(it);
    };
    // Stops every task of the loop and waits until none touches the socket.
    const auto stop_all = [&](std::optional<std::uint64_t> keep) -> asio::awaitable<void> {
        // All readers are aborted before any is joined, so none goes on reading while another is
        // waited for.
        udp_reader.abort();
        incoming_reader.abort();
        for (auto& [number, h] : in_hand) {
            h.reader.abort();
            // An empty keep differs from every number, so stop_all(std::nullopt) shuts all
            // channels. The kept channel loses its reader too, but stays open.
            if (number != keep) h.channel->shutdown();
        }
        (void)co_await udp_reader.join();
        if (incoming_reader) (void)co_await incoming_reader.join();
        for (auto& [number, h] : in_hand) (void)co_await h.reader.join();
    };

    for (;;) {
        // Wakes at the earlier of the two deadlines. With a 600 s lifetime and a 10 s limit, an
        // attempt started at 595 s would end at 605 s, but the loop wakes at 600 s.
        auto wake = expiry;
        if (const auto d = state.deadline(attempt_limit_)) wake = std::min(wake, *d);
        // A deadline may pass while an event is handled; the wait is then zero, not negative.
        const auto left = std::max(wake - Clock::now(), Clock::duration::zero());
        auto next = co_await timer::timeout(left, rx.recv());
        if (!next) {
            // The code's expiry is checked first, so when both deadlines are due the result is
            // timed_out and not a failed attempt.
            if (Clock::now() >= expiry) {
                co_await stop_all(std::nullopt);
                co_return Result(std::unexpected(ContactError::timed_out()));
            }
            if (auto e = state.expire(Clock::now(), attempt_limit_); !e) {
                co_await stop_all(std::nullopt);
                co_return Result(std::unexpected(e.error()));
            }
            // Fewer than three failures so far: go round again, with the wake time worked out
            // afresh.
            continue;
        }
        if (!*next) continue;  // cannot happen: this loop holds a sender
        Event ev = std::move(**next);

        PeerId sender;
        switch (ev.kind) {
            case Event::Kind::UdpFailed:
                co_await stop_all(std::nullopt);
                co_return Result(std::unexpected(ContactError::io(ev.error)));
            case Event::Kind::ChannelFailed: close_channel(ev.number); continue;
            case Event::Kind::Incoming: {
                // With four channels in hand a fifth is shut at once, and its first message is not
                // looked at.
                if (in_hand.size() >= max_channels) {
                    ev.channel->shutdown();
                    continue;
                }
                const std::uint64_t number = next_number++;
                InHand h{ev.channel, {}, {}};
                h.reader = rt_.spawn([number, ch = ev.channel, go = h.go, tx]() {
                    return read_channel(number, ch, go, tx);
                });
                in_hand.emplace(number, std::move(h));
                // The event takes the new number so that the answer below finds the channel in
                // in_hand. Its first message then goes through the same path as later ones.
                ev.number = number;
                sender = number;
                break;
            }
            case Event::Kind::ChannelMessage:
                // The channel may have been closed while this message sat in the queue.
                if (!in_hand.contains(ev.number)) continue;
                sender = ev.number;
                break;
            case Event::Kind::Datagram: sender = ev.from; break;
        }

        auto heard = state.heard(sender, ev.bytes);
        if (!heard) {
            co_await stop_all(std::nullopt);
            co_return Result(std::unexpected(heard.error()));
        }
        const bool on_udp = ev.kind == Event::Kind::Datagram;
        switch (heard->kind) {
            case Heard::Kind::Send:
                if (on_udp) {
                    // Send errors are ignored here: over UDP the typer sends its turn again and
                    // gets the stored answer.
                    for (const auto& m : heard->messages) (void)co_await socket_->send_to(m, ev.from);
                } else {
                    auto& h = in_hand.at(ev.number);
                    // A true result from write_messages is an error and closes the channel. With
                    // nothing to send, as after a good confirm, the write is skipped and the
                    // reader is asked for the next message.
                    if (!heard->messages.empty() &&
                        co_await write_messages(*h.channel, heard->messages)) {
                        close_channel(ev.number);
                    } else {
                        h.go.notify_one();
                    }
                }
                break;
            case Heard::Kind::Mismatch:
                // A UDP typer is told nothing.
                if (!on_udp) close_channel(ev.number);
                break;
            case Heard::Kind::Done: {
                Paired paired = std::move(*heard->paired);
                auto final_message = std::move(heard->messages.front());
                if (on_udp) {
                    (void)co_await socket_->send_to(final_message, ev.from);
                    // The old reader must be gone before linger_on reads the same socket, or it
                    // would take the resent info.
                    co_await stop_all(std::nullopt);
                    // Runs as its own task so the result returns at once; the shared pointer keeps
                    // the socket open meanwhile.
                    rt_.spawn([socket = socket_, to = ev.from, m = std::move(final_message)]() {
                        return linger_on(socket, to, m);
                    });
                    co_return Result(std::move(paired));
                }
                // Stops the readers but leaves this channel open and still in in_hand for the
                // final message.
                co_await stop_all(ev.number);
                auto ch = in_hand.at(ev.number).channel;
                const std::vector<std::vector<std::uint8_t>> one{std::move(final_message)};
                // Unlike over UDP, a failed write fails the pairing, as nothing would send the
                // final message again.
                if (auto ec = co_await write_messages(*ch, one)) {
                    ch->shutdown();
                    co_return Result(std::unexpected(ContactError::io(ec)));
                }
                paired.channel = std::move(ch);
                co_return Result(std::move(paired));
            }
        }
    }
}

}  // namespace velkaron_contact::pairing
