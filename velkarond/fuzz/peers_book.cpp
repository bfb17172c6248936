// The peers.json reader over any bytes: it never fails badly, what it takes
// is written back as a file that reads to the same book, and the book's
// operations keep every list at most 6 long with the newest first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encoding/text.hpp"
#include "velkarond/peers/book.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto book = velkarond::daemon::parse_book(text);
    if (!book) return 0;
    const auto again = velkarond::daemon::parse_book(velkarond::daemon::encode_book(*book));
    if (!again || *again != *book) std::abort();

    // The stored addresses that parse, learnt by devices of their own.
    std::vector<velkarond::SocketAddr> addrs;
    for (const auto& [id, list] : book->addrs) {
        for (const auto& item : list) {
            if (auto addr = velkarond::parse_socket_addr(item)) addrs.push_back(*addr);
        }
    }
    velkarond::daemon::Key32 device{};
    for (std::size_t i = 0; i < addrs.size() && i < 64; ++i) {
        device[i % 2] = static_cast<std::uint8_t>(i);
        const auto holders = book->at(addrs[i]);
        const bool changed = book->add(device, addrs[i]);
        const auto& mine = book->addrs.at(velkaron_encoding::text::hex(device));
        if (mine.empty() || mine.size() > velkarond::daemon::book_list_limit) std::abort();
        if (mine.front() != velkarond::socket_addr_text(addrs[i])) std::abort();
        if (!changed && book->at(addrs[i]) != holders) std::abort();
        (void)book->moved(device, asio::ip::make_address("192.0.2.7"));
    }
    return 0;
}
