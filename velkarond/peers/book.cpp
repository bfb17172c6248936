/*
 * Keeps address lists per device as text, turns the whole book to and from JSON, and writes it to
 * disk after a change. PeerBook holds plain data and does no locking. The Book methods change it
 * under the book lock inside an inner block, note whether anything changed, and call save() only
 * after that block ends, because save() takes the same non-recursive mutex again. Texts become
 * socket addresses only on the way out, so a stored text that does not parse is skipped there
 * instead of failing the call.
 */
#include "velkarond/peers/book.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/peers/local_ips.hpp"

namespace velkarond::daemon {

namespace {

using nlohmann::json;

std::string id_of(const Key32& device) { return velkaron_encoding::text::hex(device); }

std::vector<SocketAddr> parsed(const std::vector<std::string>& texts) {
    std::vector<SocketAddr> out;
    for (const std::string& text : texts) {
        if (auto addr = parse_socket_addr(text)) out.push_back(*addr);
    }
    return out;
}

// The devices of the own identity's current state, in its order; none
// without an identity.
std::optional<std::vector<Key32>> own_devices(Daemon& hub) {
    // The core lock lasts only as long as this function. The keys are copied out, so callers can
    // take the book lock afterwards without holding both.
    auto core = hub.core();
    if (!core->identity) return std::nullopt;
    std::vector<Key32> out;
    for (const auto& [key, info] : core->identity->log.state()->keys) {
        Key32 k{};
        std::copy(key.begin(), key.end(), k.begin());
        out.push_back(k);
    }
    return out;
}

Key32 own_key(const Daemon& hub) { return hub.keys->device.signing.public_key(); }

}  // namespace

// With [a, b, c] stored, adding c gives [c, a, b], and adding c again returns false. Erasing
// before inserting keeps the list free of a second copy. A new address on a full list of six
// pushes the last one out.
bool PeerBook::add(const Key32& device, const SocketAddr& addr) {
    const std::string text = socket_addr_text(addr);
    auto& list = addrs[id_of(device)];
    if (!list.empty() && list.front() == text) return false;
    std::erase(list, text);
    list.insert(list.begin(), text);
    if (list.size() > book_list_limit) list.resize(book_list_limit);
    return true;
}

std::vector<std::string> PeerBook::at(const SocketAddr& addr) const {
    const std::string text = socket_addr_text(addr);
    std::vector<std::string> out;
    for (const auto& [id, list] : addrs) {
        if (std::ranges::find(list, text) != list.end()) out.push_back(id);
    }
    return out;
}

// Only the port of the front entry is used. If that entry has port 4000, the device seen at a new
// ip gets that ip with port 4000 in front, and the old entry moves to second place.
bool PeerBook::moved(const Key32& device, const asio::ip::address& ip) {
    auto it = addrs.find(id_of(device));
    if (it == addrs.end() || it->second.empty()) return false;
    const auto first = parse_socket_addr(it->second.front());
    if (!first) return false;
    return add(device, socket_addr_of(ip, first->port, Ipv6Scope::LinkLocal));
}

std::string encode_book(const PeerBook& book) {
    // Both members are created up front, so an empty book still writes the two objects that
    // parse_book() requires.
    json out = {{"addrs", json::object()}, {"manual", json::object()}};
    for (const auto& [id, list] : book.addrs) out["addrs"][id] = list;
    for (const auto& [text, id] : book.manual) out["manual"][text] = id;
    // The replace handler swaps invalid UTF-8 for a replacement character. The default handler
    // would throw out of save().
    return out.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<PeerBook> parse_book(std::string_view text) {
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // tests.
    const json in = json::parse(text, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return std::nullopt;
    const auto addrs = in.find("addrs");
    const auto manual = in.find("manual");
    if (addrs == in.end() || manual == in.end() || !addrs->is_object() || !manual->is_object()) {
        return std::nullopt;
    }
    PeerBook book;
    for (const auto& [id, list] : addrs->items()) {
        // One entry of the wrong type rejects the whole book, not just that device, and
        // load_book() then starts with an empty one.
        if (!list.is_array()) return std::nullopt;
        std::vector<std::string> texts;
        for (const auto& item : list) {
            if (!item.is_string()) return std::nullopt;
            texts.push_back(item.get<std::string>());
        }
        book.addrs.emplace(id, std::move(texts));
    }
    for (const auto& [peer, id] : manual->items()) {
        if (!id.is_string()) return std::nullopt;
        book.manual.emplace(peer, id.get<std::string>());
    }
    return book;
}

PeerBook load_book(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return {};
    return parse_book(text).value_or(PeerBook{});
}

void Book::learn_addr(const Key32& device, const SocketAddr& addr) {
    bool changed = false;
    {
        auto book = lock();
        changed = book->add(device, addr);
    }
    if (changed) save();
}

std::vector<SocketAddr> Book::known_addrs(const Key32& device) {
    auto book = lock();
    auto it = book->addrs.find(id_of(device));
    if (it == book->addrs.end()) return {};
    return parsed(it->second);
}

void Book::keep_outside(Daemon& hub, const Key32& device, std::span<const SocketAddr> addresses) {
    if (device == own_key(hub)) return;
    bool changed = false;
    {
        auto book = lock();
        for (const SocketAddr& addr : addresses) {
            if (!outside::is_outside(ip_address_of(addr))) continue;
            const std::string text = socket_addr_text(addr);
            // Reached only for an outside address, so a device that reports nothing but private
            // ones gets no entry in the map.
            auto& list = book->addrs[id_of(device)];
            const auto found = std::ranges::find(list, text);
            // Positions 0 and 1 are both good enough, so an address already there neither moves
            // nor causes a write.
            if (found != list.end() && found - list.begin() <= 1) continue;
            const bool was_empty = list.empty();
            std::erase(list, text);
            // With [a, b], keeping x gives [a, x, b]. A following y gives [a, y, x, b], so later
            // addresses of one call land ahead of earlier ones. An empty list has no entry to stay
            // behind, so the address goes first.
            list.insert(was_empty || list.empty() ? list.begin() : list.begin() + 1, text);
            if (list.size() > book_list_limit) list.resize(book_list_limit);
            changed = true;
        }
    }
    if (changed) save();
}

void Book::hear_addresses(Daemon& hub, const Key32& device, std::span<const SocketAddr> addresses) {
    const auto own = own_devices(hub);
    if (!own || std::ranges::find(*own, device) == own->end()) return;
    if (device == own_key(hub)) return;
    bool grew = false;
    {
        auto book = lock();
        // Creates an empty list for a device not yet in the book, even if nothing is appended.
        // This is why moved() tests for an empty list as well as a missing one.
        auto& list = book->addrs[id_of(device)];
        for (const SocketAddr& addr : addresses) {
            const std::string text = socket_addr_text(addr);
            // Hearsay never pushes out or reorders what is stored. With four entries and three new
            // addresses, the first two are appended and the third is dropped.
            if (list.size() < book_list_limit && std::ranges::find(list, text) == list.end()) {
                list.push_back(text);
                grew = true;
            }
        }
    }
    if (grew) save();
}

std::vector<std::pair<Key32, std::vector<SocketAddr>>> Book::addresses_to_share(Daemon& hub) {
    // Read before the book lock is taken, so the core lock and the book lock are not nested.
    const auto own = own_devices(hub);
    if (!own) return {};
    std::vector<std::pair<Key32, std::vector<SocketAddr>>> out;
    auto book = lock();
    for (const Key32& device : *own) {
        auto it = book->addrs.find(id_of(device));
        if (it != book->addrs.end()) out.emplace_back(device, parsed(it->second));
    }
    return out;
}

void Book::save() {
    // Held from encoding to the end of the write. Without it, a slower save could put an older
    // text over a newer one. A waiting save encodes the book as it stands when its turn comes.
    // Callers must not hold lock() here.
    std::lock_guard saving(saving_);
    std::string text;
    {
        // The book lock covers only the encoding, so readers of the book do not wait for the disk.
        auto book = lock();
        text = encode_book(*book);
    }
    // Mode 0600 lets only the owning user read and write. On failure the book in memory is
    // untouched, and the next save writes it in full.
    auto written = paths::write_private(
        file_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
    if (!written) logger("velkarond::daemon").warn("cannot save peers: {}", written.error().message());
}

}  // namespace velkarond::daemon
