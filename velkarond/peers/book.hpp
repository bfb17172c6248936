#pragma once
// The peer book: at which socket addresses each known device was last
// reached or heard of (at most 6 a device, the one that last worked first),
// and which device answered at each configured peer text. Kept in
// peers.json in the data directory, saved after every change.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "velkarond/hub/locked.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::daemon {

class Daemon;

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t book_list_limit = 6;

class PeerBook {
  public:
    // Device id (64 lower-case hex digits) -> address texts, latest first.
    std::map<std::string, std::vector<std::string>> addrs;
    // Configured peer text -> id of the device that answered there.
    std::map<std::string, std::string> manual;

    // Puts the address first in the device's list; true when that changed it.
    bool add(const Key32& device, const SocketAddr& addr);
    // The ids of every device whose list holds the address.
    std::vector<std::string> at(const SocketAddr& addr) const;
    // The device seen at `ip` with the port of its first address; false when
    // it has no first address that parses, or nothing changed.
    bool moved(const Key32& device, const asio::ip::address& ip);

    friend bool operator==(const PeerBook&, const PeerBook&) = default;
};

// peers.json: {"addrs": {id: [text, ...]}, "manual": {text: id}}, indented
// by two spaces.
std::string encode_book(const PeerBook& book);
// Both members required, each an object of the right strings; other
// members are ignored.
std::optional<PeerBook> parse_book(std::string_view text);
// The book in the file; empty when it is missing or does not read.
PeerBook load_book(const std::filesystem::path& file);

// The hub's book behind its own lock, and the lock that keeps two saves
// from interleaving. Every operation takes and releases the book lock
// itself, never holding it across the core lock or a write.
class Book {
  public:
    explicit Book(std::filesystem::path file, PeerBook loaded = {})
        : file_(std::move(file)), book_(std::move(loaded)) {}
    // The book in `file`, as hub start-up loads it.
    static Book load(std::filesystem::path file) {
        PeerBook loaded = load_book(file);
        return Book(std::move(file), std::move(loaded));
    }

    // The book under its lock, for the operations on PeerBook.
    using Held = Locked<PeerBook>;
    Held lock() { return {mutex_, book_}; }

    // Puts the address first; saves when the book changed.
    void learn_addr(const Key32& device, const SocketAddr& addr);
    // The device's stored addresses that parse, in stored order.
    std::vector<SocketAddr> known_addrs(const Key32& device);
    // Keeps a device's outside addresses second, behind the one that last
    // worked; nothing for this device's own key or private addresses.
    void keep_outside(Daemon& hub, const Key32& device, std::span<const SocketAddr> addresses);
    // Appends heard addresses of another device of the own identity while its
    // list has room; nothing for anyone else.
    void hear_addresses(Daemon& hub, const Key32& device, std::span<const SocketAddr> addresses);
    // The stored addresses of the own identity's devices (this one included)
    // that have any.
    std::vector<std::pair<Key32, std::vector<SocketAddr>>> addresses_to_share(Daemon& hub);
    // Writes peers.json; a failure is logged as a warning.
    void save();

  private:
    std::filesystem::path file_;
    std::mutex saving_;
    std::mutex mutex_;
    PeerBook book_;
};

}  // namespace velkarond::daemon
