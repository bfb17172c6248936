/*
 * Holds a hub's one clip in memory and passes it between a person's own devices. copy puts the
 * text on the Board and streams a record of it to each own session; at the other end the stream
 * server reaches take through Side, which checks the record with received and offers the clip to
 * that hub's Board. paste reads the held clip back by its age. bind has to run with the hub's net
 * in place, or the stream server gets no clipboard side.
 */
#include "velkarond/clipboard/clipboard.hpp"

#include <chrono>
#include <utility>

#include "crypto/derive.hpp"
#include "encoding/codec.hpp"
#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/pair/held.hpp"

namespace velkarond::clipboard {

namespace {

using velkaron_encoding::value::Record;

// The sizes are compared first, because this form of std::equal reads as many bytes from the key
// as the record holds.
bool equal32(const velkaron_encoding::value::Bytes& bytes, const Key32& key) {
    return bytes.size() == key.size() && std::equal(bytes.begin(), bytes.end(), key.begin());
}

// The stream server's side: the hub is held weakly, as the server's
// services outlive no hub.
class Side final : public net::Clipboard {
  public:
    explicit Side(std::weak_ptr<daemon::Daemon> hub) : hub_(std::move(hub)) {}
    bool is_clip(const Value& value) override { return clipboard::is_clip(value); }
    void take(const daemon::SessionRef& session, const Value& value) override {
        // A record that arrives once the hub is gone, or without a session, is dropped.
        if (auto hub = hub_.lock(); hub && session) clipboard::take(*hub, *session, value);
    }

  private:
    std::weak_ptr<daemon::Daemon> hub_;
};

}  // namespace

void Board::put(Clip clip) {
    std::lock_guard g(mutex_);
    clip_ = std::move(clip);
}

bool Board::offer(Clip clip) {
    std::lock_guard g(mutex_);
    // Equal times let the newcomer in: with a clip of 1000 held, one of 1000 replaces it and one
    // of 999 does not.
    if (clip_ && clip.at < clip_->at) return false;
    clip_ = std::move(clip);
    return true;
}

// Returns a copy, so the caller can work on it without the lock.
std::optional<Clip> Board::held() const {
    std::lock_guard g(mutex_);
    return clip_;
}

const Key32& draft_name() {
    // Hashed on first use and kept. Devices know each other's records by this value, so changing
    // the text stops them from understanding devices that still use the old one.
    static const Key32 label = [] {
        static constexpr std::string_view text = "velkaron basics clipboard, draft 1";
        return velkaron_crypto::derive::hash(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }();
    return label;
}

// Looks at the label alone; account, text and time are left to received.
bool is_clip(const Value& value) {
    const auto* r = value.as_record();
    if (!r) return false;
    const auto* label = r->get(0);
    const auto* bytes = label ? label->as_bytes() : nullptr;
    return bytes && equal32(*bytes, draft_name());
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The field numbers are shared with received and is_clip and must change together. The text
// travels as plain bytes, which is why the receiver checks that it is UTF-8.
Value record(const Key32& account, const std::string& text, std::uint64_t at) {
    velkaron_encoding::value::Bytes body(text.begin(), text.end());
    return Value(Record()
                     .with(0, Value(draft_name()))
                     .with(1, Value(account))
                     .with(2, Value(std::move(body)))
                     .with(3, Value(at)));
}

std::optional<Clip> received(const Value& value, const std::optional<Key32>& account,
                             std::string from, std::uint64_t now) {
    const auto* r = value.as_record();
    if (!r || !account) return std::nullopt;
    const auto* space = r->get(1);
    if (!space || !space->as_bytes() || !equal32(*space->as_bytes(), *account)) return std::nullopt;
    const auto* field = r->get(2);
    const auto* text = field ? field->as_bytes() : nullptr;
    if (!text || text->size() > max_text || !velkaron_encoding::codec::valid_utf8(*text))
        return std::nullopt;
    // A sender's clock may run ahead: at now = 10000, a sent time of 9000 is kept and 12000
    // becomes 10000. Otherwise a clip from the future would make Board::offer refuse later ones.
    std::uint64_t at = now;
    if (const auto* t = r->get(3); t && t->as_int() && !t->as_int()->is_negative()) {
        const auto sent = static_cast<std::uint64_t>(t->as_int()->get());
        if (sent <= now) at = sent;
    }
    return Clip{std::string(text->begin(), text->end()), std::move(from), at, false};
}

std::optional<Pasted> shown(const std::optional<Clip>& clip, std::uint64_t now) {
    if (!clip) return std::nullopt;
    // A clip dated after `now` has age 0, as the unsigned subtraction would wrap. An age of
    // exactly 600000 ms is still offered, and 59999 ms shows as 59 seconds.
    const std::uint64_t age = now > clip->at ? now - clip->at : 0;
    if (age > offered_ms) return std::nullopt;
    return Pasted{clip->text, clip->from, age / 1000, clip->here};
}

std::optional<Key32> account_id(daemon::Daemon& hub) { return hub.core()->account_id(); }

std::string this_device(daemon::Daemon& hub) { return hub.config()->name; }

asio::awaitable<std::expected<std::uint64_t, Error>> copy(std::shared_ptr<daemon::Daemon> hub,
                                                          std::string text) {
    if (text.empty()) co_return std::unexpected(Error("nothing to copy"));
    if (text.size() > max_text)
        co_return std::unexpected(Error("too much for the clipboard: " + std::to_string(max_text / 1024) +
                                        " KiB at most; share a file instead"));
    const auto account = account_id(*hub);
    if (!account) co_return std::unexpected(Error("this device belongs to nobody yet"));
    const std::uint64_t at = now_ms();
    // Kept here before any sending, so the text can be pasted on this device even when no other
    // one is reached. All refusals come earlier and leave the held clip alone.
    board(*hub).put(Clip{text, this_device(*hub), at, true});
    const Value message = record(*account, text, at);

    std::uint64_t reached = 0;
    for (const auto& session : hub->sessions->own_sessions()) {
        const auto* link = session ? session->link() : nullptr;
        if (!link) continue;
        auto stream = link->open_stream(velkaron_link::frame::Service::core_service(7),
                                        velkaron_link::frame::Priority::Interactive);
        if (!stream) continue;
        // A session that fails at any step is passed over and the next one tried. It counts as
        // reached once the stream has also been shut down, and a count of 0 is still a success.
        if (auto sent = co_await stream->send_message(message); !sent) continue;
        if (auto shut = co_await stream->shutdown(); !shut) continue;
        ++reached;
    }
    co_return reached;
}

void take(daemon::Daemon& hub, const daemon::PeerSession& peer, const Value& value) {
    const auto kind = hub.sessions->classify(peer);
    const auto* own = std::get_if<daemon::peer::Own>(&kind);
    // Sessions that are not classed as an own device end here, before the record's content is
    // looked at.
    if (!own) return;
    std::string from;
    std::optional<Key32> account;
    {
        auto c = hub.core();
        const auto names = c->device_names();
        const auto it = names.find(own->device);
        // A device without an entry among the names is shown by its shortened key.
        from = it != names.end() ? it->second : velkaron_space::account::short_key(own->device);
        account = c->account_id();
    }
    auto clip = received(value, account, std::move(from), now_ms());
    // The hub is bumped only if the clip took its place; an invalid or older one changes nothing.
    if (clip && board(hub).offer(std::move(*clip))) hub.bump();
}

Board& board(const daemon::Daemon& hub) { return *discovery_state::of(hub).clipboard; }

std::optional<Pasted> paste(daemon::Daemon& hub) {
    // The clock stands before the epoch: every age counts as 0.
    const std::uint64_t now = now_ms();
    auto clip = board(hub).held();
    if (clip && now == 0) clip->at = 0;
    return shown(clip, now);
}

void bind(daemon::Daemon& hub) {
    // weak_from_this needs the hub to be owned by a shared_ptr already; otherwise Side would hold
    // an empty pointer and drop each record.
    if (hub.net) hub.net->clipboard = std::make_shared<Side>(hub.weak_from_this());
}

}  // namespace velkarond::clipboard
