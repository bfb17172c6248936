#pragma once
// The calls the sessions make into the peer book, the remembered names,
// the unreadable-peer record, the peer directory and the device names.
// The hub binds each to its module; tests bind fakes. Every call takes
// and releases the lock of its own table.

#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "interface/table/daemon.hpp"
#include "link/error.hpp"
#include "link/path.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/roster.hpp"

namespace velkarond::daemon {

using velkaron_link::carrier::SocketAddr;

// What the book holds for one device, copied under one hold of its lock.
struct BookView {
    // The device's stored address texts, most recent first.
    std::vector<std::string> addrs;
    // Configured peer text -> id of the device that answered there.
    std::map<std::string, std::string> manual;
};

struct SessionDeps {
    // Peer book: `PeerBook::moved`, `PeerBook::add` and `PeerBook::at`, each
    // under the book lock; setting a `manual` entry; the stored list and
    // the manual table; `Daemon::save_book`; `Daemon::learn_addr`.
    std::function<bool(const Key32& device, const asio::ip::address& ip)> book_moved;
    std::function<bool(const Key32& device, const SocketAddr& addr)> book_add;
    std::function<void(const std::string& text, const std::string& device_id)> book_set_manual;
    std::function<BookView(const Key32& device)> book_view;
    std::function<std::vector<std::string>(const SocketAddr& addr)> book_at;
    std::function<void()> save_book;
    std::function<void(const Key32& device, const SocketAddr& addr)> learn_addr;
    // `velkarond::daemon::local_ips`.
    std::function<std::vector<asio::ip::address>()> local_ips;

    // `velkarond::resolved::lookup` and `velkarond::resolved::remembered`.
    std::function<asio::awaitable<std::optional<std::vector<SocketAddr>>>(std::string text)> lookup;
    std::function<std::vector<SocketAddr>(const std::filesystem::path& file, const std::string& text,
                                          const std::optional<std::vector<SocketAddr>>& answer)>
        remembered;

    // `Unreadables::closed`: true when it answered with a record.
    std::function<bool(const Key32& device, const Key32& peer,
                       const velkaron_link::conn::CloseReason& reason)>
        unreadable_closed;
    std::function<bool(const Key32& device, const Key32& link_key)> unreadable_due;
    std::function<std::optional<velkaron_interface::table::Unreadable>(const Key32& device,
                                                                       const std::string& name)>
        unreadable_of;
    std::function<std::string(const PeerKind& kind)> unreadable_name;
    std::function<void()> unreadables_network_changed;
    // `hosting::network_changed`: a new network generation for the hosted side.
    std::function<void()> hosting_network_changed;
    // Extra instances: `helper::network_changed`, each on its own runtime.
    std::function<void(const std::string& why)> instances_network_changed;

    // `Directory::update`.
    std::function<void(std::optional<IdentityRef> own, std::vector<IdentityRef> contacts)>
        directory_update;

    // `Daemon::device_name` and `Daemon::ensure_placement`.
    std::function<std::string(const Key32& device)> device_name;
    std::function<std::expected<void, Error>()> ensure_placement;
};

}  // namespace velkarond::daemon
