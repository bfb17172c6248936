/*
 * Keeps envelopes in a map by number, with one file per envelope beside state.json, which holds
 * the tokens, the daily counts, the fetchers and the last number given out. A deposit writes its
 * file first, then the map, then state.json; load rebuilds the map from the files, so state.json
 * need not list them. Fetching removes nothing: envelopes leave through taken, or through sweep by
 * age or acknowledgement. State writes are numbered through a shared StateLine, so a late older
 * save cannot replace a newer one. The maps are not locked here, so calls on one store must not
 * overlap.
 */
#include "velkarond/mailbox/store.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "platform/file_ops.hpp"
#include "platform/private_file.hpp"
#include "encoding/unhex.hpp"

namespace velkarond::mailbox {

namespace store_ops {

namespace fops = velkaron_platform::file_ops;

// A clock set back gives age 0: with now 100 and then 160, plain subtraction would wrap to a huge
// age and sweep would drop everything.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::span<const std::uint8_t> text_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace store_ops

Store Store::load(const std::filesystem::path& directory, velkaron_platform::file_ops::FileOps& ops) {
    namespace fops = store_ops::fops;
    Store store;
    store.directory_ = directory;
    store.ops_ = &ops;
    if (auto bytes = fops::read_file(ops, directory / "state.json")) {
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // A state.json that does not parse leaves the default state, with no active token, while
        // the envelopes below are still read.
        if (auto saved = saved_from_json(text)) store.saved_ = std::move(*saved);
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    // A missing directory sets ec at once and the loop does not run; an error midway ends it and
    // keeps what was read so far.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto seq = sequence_name(it->path().filename().string());
        if (!seq) continue;
        auto bytes = fops::read_file(fops::system_ops(), it->path());
        if (!bytes) continue;
        if (auto held = held_from_file(*seq, *bytes)) store.held_[*seq] = std::move(*held);
    }
    // A stale or lost state.json must not hand out a number still held.
    if (!store.held_.empty()) store.saved_.last = std::max(store.saved_.last, store.held_.rbegin()->first);
    return store;
}

// Neither sweeps nor saves. A forgotten fetcher stops holding back the lowest acknowledgement at
// the next sweep.
std::size_t Store::keep_fetchers(const std::set<std::string>& keys) {
    return std::erase_if(saved_.fetchers, [&](const auto& f) { return !keys.contains(f.first); });
}

// With no deposit_keep_, age alone no longer removes an envelope; hosted_ makes deposit_within
// count over the whole store. Saved has no field for this, so it must be set again after each
// load.
void Store::set_hosted() {
    deposit_keep_ = std::nullopt;
    fetcher_keep_ = thirty_days;
    hosted_ = true;
}

std::expected<void, std::error_code> StateSave::write() const {
    namespace fops = store_ops::fops;
    // One writer at a time: writers of one file share its temporary file.
    std::lock_guard hold(line->lock);
    // If save 5 was written before save 4 got the lock, save 4 reports success without touching
    // the file.
    if (line->written >= number) return {};
    auto& file_ops = ops ? *ops : fops::system_ops();
    if (auto made = fops::create_directories(file_ops, directory); !made) return std::unexpected(made.error());
    auto written =
        velkaron_platform::private_file::write(file_ops, directory / "state.json", store_ops::text_bytes(text), 0600);
    // A failed write leaves the mark where it was, so unsaved() stays true and a later save can
    // still go through.
    if (written) line->written = number;
    return written;
}

// Text and number must be taken under the store's lock, or a higher number could carry an older
// state. The save shares line_, but ops_ is a bare pointer and must outlive it.
StateSave Store::to_save() const { return StateSave{to_json(saved_), directory_, line_, ++line_->prepared, ops_}; }

std::expected<void, std::error_code> Store::save() const { return to_save().write(); }

bool Store::unsaved() const {
    std::lock_guard hold(line_->lock);
    return line_->written < line_->prepared.load();
}

// The error is dropped here, but unsaved() reports it until a later save succeeds.
void Store::save_quietly() const { (void)save(); }

std::filesystem::path Store::envelope_path(std::uint64_t seq) const { return directory_ / std::to_string(seq); }

void Store::remove_file(std::uint64_t seq) const {
    std::error_code ec;
    std::filesystem::remove(envelope_path(seq), ec);
}

std::expected<std::uint64_t, Refused> Store::deposit_within(const Token& token, std::span<const std::uint8_t> envelope,
                                                            std::uint64_t now, const Limits& limits) {
    namespace fops = store_ops::fops;
    if (envelope.empty() || envelope.size() > envelope_most) return std::unexpected(Refused::BadSize);
    const std::string hex = token_hex(token);
    if (!saved_.active.contains(hex)) return std::unexpected(Refused::NotActive);
    // Sweeping before the counts lets expired and acknowledged envelopes make room for this one.
    sweep(now);
    const std::uint64_t today = now / seconds_a_day;
    // Any change of day clears the counts, a clock set back included: at now 172,800 the day is 2,
    // and one second earlier it is 1.
    if (today != saved_.day) {
        saved_.day = today;
        saved_.deposits.clear();
    }
    const auto found = saved_.deposits.find(hex);
    const std::uint32_t mine = found == saved_.deposits.end() ? 0 : found->second;
    std::uint64_t in = mine;
    std::uint64_t held = 0;
    // A hosted store measures both limits over all its tokens, any other store over this token
    // alone.
    if (hosted_) {
        in = 0;
        for (const auto& [_, count] : saved_.deposits) in += count;
        held = held_.size();
    } else {
        held = waiting_under(token);
    }
    // An unset limit refuses nothing, but the ceiling still holds. The last test keeps mine + 1
    // below from wrapping to 0.
    if ((limits.daily && in >= *limits.daily) || (limits.waiting && held >= *limits.waiting) ||
        held_.size() >= limits.ceiling || mine == std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Refused::Full);
    }
    if (!fops::create_directories(fops::system_ops(), directory_)) return std::unexpected(Refused::Full);
    const std::uint64_t seq = saved_.last + 1;
    const auto file = envelope_file(token, now, envelope);
    // The number is used up only once the file is written; after a failure the next deposit tries
    // the same one.
    if (!velkaron_platform::private_file::write(envelope_path(seq), file, 0600)) return std::unexpected(Refused::Full);
    saved_.last = seq;
    saved_.deposits[hex] = mine + 1;
    held_[seq] = Held{{envelope.begin(), envelope.end()}, seq, token, now};
    save_quietly();
    return seq;
}

std::expected<std::uint64_t, Refused> Store::deposit(const Token& token, std::span<const std::uint8_t> envelope,
                                                     std::uint64_t now) {
    return deposit_within(token, envelope, now, Limits{own_waiting, own_daily});
}

Page Store::fetch(const DeviceKey& device, std::uint64_t after, std::uint64_t now) {
    // A device's first fetch creates its entry with acked 0, which holds back removal by
    // acknowledgement until it acks.
    saved_.fetchers[velkaron_encoding::text::hex(device)].at = now;
    save_quietly();
    Page page;
    for (auto it = held_.upper_bound(after); it != held_.end(); ++it) {
        // Set only when one more envelope is found: 64 waiting give a full page with more false,
        // 65 give more true.
        if (page.items.size() == page_most) {
            page.more = true;
            break;
        }
        page.items.push_back(it->second);
    }
    return page;
}

void Store::ack(const DeviceKey& device, std::uint64_t seq, std::uint64_t now) {
    auto& fetcher = saved_.fetchers[velkaron_encoding::text::hex(device)];
    fetcher.at = now;
    // Never moves back, and never past the last number given out: with last 10 and acked 7, an ack
    // of 50 gives 10 and an ack of 3 leaves 7.
    fetcher.acked = std::max(fetcher.acked, std::min(seq, saved_.last));
    sweep(now);
    save_quietly();
}

// No state save is needed, since state.json does not list envelopes.
void Store::taken(std::uint64_t seq) {
    if (held_.erase(seq)) remove_file(seq);
}

void Store::sweep(std::uint64_t now) {
    // Silent fetchers go first, so that a device gone for good does not hold envelopes back.
    std::erase_if(saved_.fetchers,
                  [&](const auto& f) { return store_ops::since(now, f.second.at) >= fetcher_keep_; });
    std::optional<std::uint64_t> low;
    // The slowest device decides: acked 5 and 9 give 5. With no fetchers low stays empty and
    // nothing counts as acknowledged.
    for (const auto& [_, f] : saved_.fetchers) low = low ? std::min(*low, f.acked) : f.acked;
    for (auto it = held_.begin(); it != held_.end();) {
        const bool old = deposit_keep_ && store_ops::since(now, it->second.at) >= *deposit_keep_;
        const bool acked = low && it->first <= *low;
        if (old || acked) {
            remove_file(it->first);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
}

Registered Store::register_unsaved(const Token& token) {
    const std::string hex = token_hex(token);
    // Revoked is tested first, so a revoked token cannot return; Already comes before the ceiling,
    // so a full store still recognises its own tokens.
    if (saved_.revoked.contains(hex)) return Registered::Revoked;
    if (saved_.active.contains(hex)) return Registered::Already;
    if (saved_.active.size() >= active_most) return Registered::TooMany;
    saved_.active.insert(hex);
    return Registered::Now;
}

Registered Store::register_token(const Token& token) {
    const Registered r = register_unsaved(token);
    if (r == Registered::Now) save_quietly();
    return r;
}

bool Store::revoke_unsaved(const Token& token) {
    const std::string hex = token_hex(token);
    const bool was_active = saved_.active.erase(hex) > 0;
    // The ceiling stops only unknown tokens. An active one is revoked even when the set is full,
    // which may then grow past revoked_most.
    if (!was_active && !saved_.revoked.contains(hex) && saved_.revoked.size() >= revoked_most) return false;
    saved_.revoked.insert(hex);
    return true;
}

bool Store::revoke(const Token& token) {
    if (!revoke_unsaved(token)) return false;
    save_quietly();
    return true;
}

bool Store::is_active(const Token& token) const { return saved_.active.contains(token_hex(token)); }

std::vector<Token> Store::active() const {
    std::vector<Token> out;
    for (const auto& hex : saved_.active)
        if (auto token = velkaron_encoding::text::unhex<16>(hex)) out.push_back(*token);
    return out;
}

// The deposit counts belong to saved_.day, which only deposit_within moves on.
std::vector<Usage> Store::usage() const {
    std::vector<Usage> out;
    for (const auto& token : active()) {
        const auto found = saved_.deposits.find(token_hex(token));
        out.push_back(Usage{token, waiting_under(token), found == saved_.deposits.end() ? 0u : found->second});
    }
    return out;
}

std::uint64_t Store::waiting_under(const Token& token) const {
    return static_cast<std::uint64_t>(
        std::count_if(held_.begin(), held_.end(), [&](const auto& h) { return h.second.token == token; }));
}

}  // namespace velkarond::mailbox
