// The contact exchange's readers of outside input, chosen by the first
// byte: framed bytes read as one contact message and, when one is read,
// the invitee's course on it, known inviter or not; arbitrary text through
// the checks before an invitation is dialled. Nothing may crash, a message
// read is at most the limit and encodes back to a record that reads the
// same, and a taken invitation reads again from its own text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "velkarond/contacts/accept_checks.hpp"
#include "velkarond/contacts/exchange.hpp"
#include "velkarond/tests/memory_source.hpp"

namespace contact_exchange {

namespace contacts = velkarond::contacts;
using Key32 = std::array<std::uint8_t, 32>;

void framed(std::span<const std::uint8_t> bytes) {
    velkarond::tests::MemorySource source({bytes.begin(), bytes.end()}, 13);
    std::optional<std::expected<std::optional<contacts::ContactMessage>, velkarond::Error>> read;
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { read = co_await contacts::receive(source); }, asio::detached);
    io.run();
    if (!read) std::abort();
    if (!*read || !**read) return;
    const auto& message = ***read;
    auto again = contacts::ContactMessage::from_record(message.to_record());
    if (!again || !(*again == message)) std::abort();
    const Key32 known{7};
    const auto space_of = [&](std::span<const std::uint8_t> g) -> std::optional<Key32> {
        if (g.empty()) return std::nullopt;
        return g[0] % 2 ? std::optional(known) : std::optional(Key32{8});
    };
    for (const auto& k : {std::optional<Key32>(), std::optional(known)}) {
        const auto course = contacts::course_by(message, k, space_of);
        if (course.kind == contacts::Course::Kind::New && k) std::abort();
        if ((course.kind == contacts::Course::Kind::Again || course.kind == contacts::Course::Kind::SendBack) &&
            (!k || course.space != *k))
            std::abort();
    }
}

void invitation_text(std::span<const std::uint8_t> bytes) {
    const std::string text(bytes.begin(), bytes.end());
    const Key32 me{2};
    for (const bool helper : {false, true}) {
        contacts::Here here{.me = me, .helper = helper, .refused = [](const Key32& id) { return id[0] == 0xff; }};
        auto checked = contacts::check_invitation({.text = text, .for_whom = Key32{3}}, here);
        if (!checked) continue;
        if (checked->invitation.identity == me) std::abort();
        if (checked->invitation.recovery && !helper) std::abort();
        auto back = contacts::Invitation::from_text(checked->invitation.to_text());
        if (!back || back->identity != checked->invitation.identity) std::abort();
    }
}

}  // namespace contact_exchange

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 2) {
        case 0: contact_exchange::framed(rest); break;
        default: contact_exchange::invitation_text(rest); break;
    }
    return 0;
}
