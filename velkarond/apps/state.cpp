/*
 * Keeps the state behind the application interface: refusals, the table of file handles, and a
 * change sequence for each space. A sequence is a clock value taken when Apps is built plus a
 * counter that grows as entries arrive, and since turns an earlier sequence back into the entries
 * that came after it. The numbering functions lock for themselves, while Files leaves locking
 * files_mutex to its callers.
 */
#include "velkarond/apps/state.hpp"

#include <chrono>
#include <cstring>
#include <limits>

#include "crypto/derive.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/holder.hpp"

namespace velkarond::apps {

No no(std::uint64_t status, std::string message) { return No{status, std::move(message), std::nullopt}; }

No no_at(std::uint64_t position, std::string message) {
    return No{OP_REFUSED, std::move(message), position};
}

No failed(const Error& error) { return no(FAILED, error.message()); }

No failed(const velkaron_platform::blocking_pool::Failure& failure) { return no(FAILED, failure.message); }

No hello_first() { return no(NOT_NOW, "say hello first, with your documents"); }

std::unique_lock<std::mutex> lock(std::mutex& mutex) { return std::unique_lock<std::mutex>(mutex); }

std::uint64_t base_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    if (ms <= 0) return 0;
    const auto whole = static_cast<std::uint64_t>(ms);
    // Multiplying a larger value by 1000 would wrap around to a small number, so the result stops
    // at the maximum instead.
    if (whole > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
    return whole * 1000;
}

std::expected<const Family*, No> Conn::documents() const {
    if (!family) return std::unexpected(hello_first());
    return &*family;
}

std::string caveat(const Conn& conn) {
    if (conn.isolated) return {};
    return " Any program on this device could read all of your Velkaron data.";
}

std::size_t Files::HandleHash::operator()(const Handle& h) const noexcept {
    std::size_t out;
    std::memcpy(&out, h.data(), sizeof out);
    return out;
}

void Files::keep(const Handle& handle, const Id& space, Record reference, std::uint64_t connection) {
    // A handle that is already known only gains a connection; it keeps its place in order_, so
    // giving it out again does not delay its eviction.
    if (auto it = entries_.find(handle); it != entries_.end()) {
        it->second.connections.insert(connection);
        return;
    }
    entries_.emplace(handle, Entry{{connection}, space, std::move(reference)});
    order_.push_back(handle);
    // The oldest handle leaves even if connections still hold it, and get then finds nothing for
    // it.
    while (entries_.size() > LIMIT && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

// The pointer leads into the table, so callers copy what they need before releasing files_mutex.
const Files::Entry* Files::get(const Handle& handle, const Id& space) const {
    auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.space != space) return nullptr;
    return &it->second;
}

void Files::gone(std::uint64_t connection) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        it->second.connections.erase(connection);
        it = it->second.connections.empty() ? entries_.erase(it) : std::next(it);
    }
    // A stale handle left in order_ would be there twice once entered again, and its old place
    // would evict the new entry too early.
    std::erase_if(order_, [&](const Handle& h) { return !entries_.contains(h); });
}

Apps::Apps() : base(base_now()) {}

const velkaron_crypto::secret::Secret32& Apps::handle_key(const keys::Keys& keys) {
    // The first caller's keys settle the result; the argument of later calls is not read.
    std::call_once(key_once_, [&] {
        auto seed = keys.signing->seed();
        key_ = velkaron_crypto::derive::derive_text("velkaron application handles 1", seed.bytes());
    });
    return key_;
}

std::uint64_t Apps::seq(const Id& space, const core::Holder& holder) {
    auto held = lock(numbering_mutex);
    Numbering& n = numbering[space];
    if (!holder.space) return base + n.counter;
    const auto& graph = holder.space->graph();
    const std::size_t size = graph.nodes().size();
    std::size_t from = 0;
    // If the last entry handled is still at its index, only the tail is new. Otherwise the scan
    // restarts at 0, and entries already numbered are skipped below.
    if (n.processed > 0 && n.processed <= size && n.last && graph.id_at(static_cast<std::uint32_t>(n.processed - 1)) == *n.last)
        from = n.processed;
    const bool baseline = n.numbers.empty();
    for (std::size_t i = from; i < size; ++i) {
        const Id& id = graph.id_at(static_cast<std::uint32_t>(i));
        if (n.numbers.contains(id)) continue;
        // Entries present at the first look get 0 and are never reported as changes. With base
        // 1000 and three entries the result is 1000; two more get 1 and 2 and make it 1002, and
        // since with 1001 then gives only the last.
        if (baseline) {
            n.numbers.emplace(id, 0);
        } else {
            n.numbers.emplace(id, ++n.counter);
        }
    }
    if (baseline) n.counter = 0;
    n.processed = size;
    n.last = size == 0 ? std::nullopt : std::optional<Id>(graph.id_at(static_cast<std::uint32_t>(size - 1)));
    return base + n.counter;
}

std::optional<std::vector<Id>> Apps::since(const Id& space, const core::Holder& holder, std::uint64_t s) {
    // seq takes numbering_mutex itself, so it has to finish before the lock below; the mutex is
    // not recursive.
    const std::uint64_t now = seq(space, holder);
    // Also keeps s - base below from wrapping. An s equal to now is valid and gives an empty list,
    // unlike the none returned here.
    if (s > now || s < base) return std::nullopt;
    auto held = lock(numbering_mutex);
    auto it = numbering.find(space);
    if (it == numbering.end()) return std::nullopt;
    std::vector<Id> out;
    for (const auto& [id, number] : it->second.numbers)
        if (number > s - base) out.push_back(id);
    return out;
}

}  // namespace velkarond::apps

namespace velkarond::apps {

std::shared_ptr<Apps> make_apps() { return std::make_shared<Apps>(); }

}  // namespace velkarond::apps
