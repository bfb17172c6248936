/*
 * Simulates radio traffic inside one process. Radios share one ether, whose mutex guards the
 * tables of listeners, advertisements and separated pairs. listen registers a queue under address
 * and channel number; connect looks it up, makes a pipe and puts one end into that queue.
 * advertise stores bytes that the scan tasks of other radios pick up at their next tick. Locks are
 * released before any co_await, so no coroutine suspends while holding one. Stop handles and scan
 * tasks refer to the ether weakly and do not keep it alive.
 */
#include "contact/ble_memory.hpp"

#include <algorithm>
#include <deque>

#include "platform/timer.hpp"

namespace velkaron_contact::ble {

namespace channel = velkaron_platform::channel;
using Chunk = std::vector<std::uint8_t>;

namespace {

// Writes travel in chunks of this size; the queue holds enough of them for
// the pipe's buffer.
constexpr std::size_t chunk_size = 4096;

std::error_code refused() { return std::make_error_code(std::errc::connection_refused); }

// One end of a two-way pipe. mutex_ guards only out_, which shutdown may clear during a write;
// in_, pending_ and at_ are used without a lock, so reads on one end must not overlap.
class PipeEnd final : public Channel {
  public:
    PipeEnd(channel::Sender<Chunk> out, channel::Receiver<Chunk> in)
        : out_(std::move(out)), in_(std::move(in)) {}

    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
        std::span<std::uint8_t> into) override {
        if (into.empty()) co_return std::size_t{0};
        // Waits for a new chunk only when the last one is used up. A chunk larger than the buffer
        // is spread over several reads: 4096 bytes into a 1000-byte buffer take five.
        while (at_ >= pending_.size()) {
            auto chunk = co_await in_.recv();
            if (!chunk) co_return std::unexpected(std::error_code(asio::error::eof));
            pending_ = std::move(*chunk);
            at_ = 0;
        }
        const std::size_t n = std::min(into.size(), pending_.size() - at_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
        at_ += n;
        co_return n;
    }

    asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes) override {
        std::optional<channel::Sender<Chunk>> out;
        {
            std::lock_guard lock(mutex_);
            // send below may suspend, so it works on a copy taken under the lock. A shutdown in
            // the meantime clears out_ but not this copy: the write under way goes on, and the
            // next one gets broken_pipe.
            out = out_;
        }
        if (!out) co_return std::make_error_code(std::errc::broken_pipe);
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), chunk_size);
            Chunk chunk(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            // 10000 bytes go out as 4096, 4096 and 1808. If a later send fails, earlier chunks are
            // already queued, so an error does not mean that nothing was delivered.
            if (!co_await out->send(std::move(chunk))) {
                co_return std::make_error_code(std::errc::broken_pipe);
            }
            bytes = bytes.subspan(n);
        }
        co_return std::error_code{};
    }

    asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }

    void shutdown() override {
        std::lock_guard lock(mutex_);
        // Ends the sending direction only; read_some still works on in_.
        out_.reset();
    }

  private:
    std::mutex mutex_;
    std::optional<channel::Sender<Chunk>> out_;
    channel::Receiver<Chunk> in_;
    Chunk pending_;
    std::size_t at_ = 0;
};

}  // namespace

std::pair<ChannelPtr, ChannelPtr> memory_pipe() {
    // 65536 / 4096 gives room for 16 chunks each way. The limit counts chunks, not bytes, so
    // sixteen one-byte writes fill it too. The ends are crossed below: each gets the sender of one
    // queue and the receiver of the other.
    auto [a_tx, a_rx] = channel::bounded<Chunk>(memory_pipe_bytes / chunk_size);
    auto [b_tx, b_rx] = channel::bounded<Chunk>(memory_pipe_bytes / chunk_size);
    return {std::make_shared<PipeEnd>(std::move(a_tx), std::move(b_rx)),
            std::make_shared<PipeEnd>(std::move(b_tx), std::move(a_rx))};
}

std::shared_ptr<MemoryEther> MemoryEther::make(velkaron_platform::runtime::Handle rt) {
    return std::shared_ptr<MemoryEther>(new MemoryEther(std::move(rt)));
}

std::shared_ptr<MemoryRadio> MemoryEther::radio() {
    return std::make_shared<MemoryRadio>(shared_from_this(), BleAddr::random(), false);
}

std::shared_ptr<MemoryRadio> MemoryEther::old_radio() {
    return std::make_shared<MemoryRadio>(shared_from_this(), BleAddr::random(), true);
}

void MemoryEther::set_apart(const BleAddr& a, const BleAddr& b, bool apart) {
    std::lock_guard lock(mutex_);
    apart_.erase({a, b});
    if (apart) apart_.insert({a, b});
}

// The caller must hold mutex_, which cannot be locked twice by one thread. Looking up both orders
// makes a separation work in both directions, whichever way round it was stored.
bool MemoryEther::apart_locked(const BleAddr& a, const BleAddr& b) const {
    return apart_.contains({a, b}) || apart_.contains({b, a});
}

std::string MemoryRadio::describe() const { return "a radio in memory at " + addr_.to_string(); }

asio::awaitable<IoResult<std::optional<NotAvailable>>> MemoryRadio::available() {
    if (old_) co_return std::optional(NotAvailable{});
    co_return std::optional<NotAvailable>{};
}

asio::awaitable<IoResult<Listening>> MemoryRadio::listen() {
    auto [tx, rx] = channel::bounded<Incoming>(memory_listen_queue);
    std::uint16_t number;
    {
        std::lock_guard lock(ether_->mutex_);
        // Numbers are counted per ether, not per radio: if the first listener gets 129, the next
        // gets 130 even on another radio.
        number = ether_->next_channel_++;
        ether_->listeners_.insert_or_assign({addr_, number}, std::move(tx));
    }
    std::weak_ptr<MemoryEther> weak = ether_;
    const auto key = std::pair{addr_, number};
    // Erasing the entry makes later connects to this number fail as refused. If the ether is
    // already gone, there is nothing to undo.
    StopHandle stop([weak, key] {
        if (auto e = weak.lock()) {
            std::lock_guard lock(e->mutex_);
            e->listeners_.erase(key);
        }
    });
    co_return Listening{std::move(rx), std::move(stop), number};
}

StopHandle MemoryRadio::advertise_data(std::vector<std::uint8_t> bytes) {
    std::uint64_t gen;
    {
        std::lock_guard lock(ether_->mutex_);
        gen = ether_->next_gen_++;
        ether_->adverts_[addr_] = std::move(bytes);
        ether_->advert_gen_[addr_] = gen;
    }
    std::weak_ptr<MemoryEther> weak = ether_;
    const BleAddr addr = addr_;
    return StopHandle([weak, addr, gen] {
        if (auto e = weak.lock()) {
            std::lock_guard lock(e->mutex_);
            // Say handle 1 is still held when a second call stores generation 2. Dropping handle 1
            // then finds 2 and leaves the bytes alone; dropping handle 2 removes them.
            if (e->advert_gen_[addr] == gen) {
                e->adverts_.erase(addr);
                e->advert_gen_.erase(addr);
            }
        }
    });
}

asio::awaitable<IoResult<StopHandle>> MemoryRadio::advertise(const Keys& keys,
                                                            std::uint16_t channel) {
    // The tags are made once per call, so the same bytes stay on the air until the next call
    // replaces them.
    co_return advertise_data(Keys::advert(keys, channel).encode());
}

asio::awaitable<IoResult<channel::Receiver<Sighting>>> MemoryRadio::scan() {
    auto [tx, rx] = channel::bounded<Sighting>(memory_scan_queue);
    std::weak_ptr<MemoryEther> weak = ether_;
    const BleAddr self = addr_;
    ether_->rt_.spawn([weak, self, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        velkaron_platform::timer::Interval tick(memory_scan_period);
        for (;;) {
            co_await tick.tick();
            std::vector<Sighting> seen;
            {
                // The strong reference lives only in this block, so a task waiting for its tick or
                // for queue room does not hold the ether.
                auto e = weak.lock();
                if (!e) co_return;
                std::lock_guard lock(e->mutex_);
                for (const auto& [addr, bytes] : e->adverts_) {
                    if (addr == self || e->apart_locked(addr, self)) continue;
                    seen.push_back(Sighting{bytes, addr});
                }
            }
            // Sent after the lock is released, since a full queue makes send wait. Nothing is
            // filtered for repeats: an advertisement that stays up is reported again at each tick.
            for (auto& s : seen) {
                if (!co_await tx.send(std::move(s))) co_return;
            }
        }
    });
    co_return std::move(rx);
}

asio::awaitable<IoResult<ChannelPtr>> MemoryRadio::connect(BleAddr to, std::uint16_t number) {
    std::optional<channel::Sender<Incoming>> listener;
    {
        std::lock_guard lock(ether_->mutex_);
        if (ether_->apart_locked(addr_, to)) co_return std::unexpected(refused());
        auto it = ether_->listeners_.find({to, number});
        if (it == ether_->listeners_.end()) co_return std::unexpected(refused());
        // Copying the sender lets the lock go before the queue is used, even if the listener is
        // removed meanwhile.
        listener = it->second;
    }
    auto [mine, theirs] = memory_pipe();
    auto sent = listener->try_send(Incoming{theirs, addr_});
    if (!sent) {
        if (sent.error().kind == channel::TrySendError<Incoming>::Kind::Closed) {
            co_return std::unexpected(refused());
        }
        // A full queue: wait for room, as a real listener would keep the peer waiting.
        if (!co_await listener->send(std::move(sent.error().value))) {
            co_return std::unexpected(refused());
        }
    }
    // Success means that the other end is in the listener's queue, not that anyone has taken it
    // out yet.
    co_return mine;
}

}  // namespace velkaron_contact::ble
