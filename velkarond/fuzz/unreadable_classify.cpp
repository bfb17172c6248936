// Close reasons of any text, as the peer or this device's link gives them:
// classification never fails badly, the cleaned detail is one line of at
// most 120 printable ASCII characters and cleans to itself, a version is 1
// to 16 digits and dots led by a digit, and every sentence can be built.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velkarond/peers/unreadable.hpp"

namespace {

namespace unreadable = velkarond::unreadable;

void check_plain(const std::string& out) {
    if (out.size() > 120) std::abort();
    if (!out.empty() && (out.front() == ' ' || out.back() == ' ')) std::abort();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c == ' ') {
            if (i > 0 && out[i - 1] == ' ') std::abort();
        } else if (c < 33 || c > 126) {
            std::abort();
        }
    }
    if (unreadable::plain(out) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    check_plain(unreadable::plain(text));

    using Kind = unreadable::CloseReason::Kind;
    const auto kind = static_cast<Kind>(data[0] % 9);
    const unreadable::CloseReason reason{kind, text};
    const auto classified = unreadable::classify(reason);
    if (!classified) return 0;
    check_plain(classified->reason);
    if (classified->theirs != (kind == Kind::ClosedByPeer)) std::abort();
    if (const auto& v = classified->version) {
        if (v->empty() || v->size() > 16 || (*v)[0] < '0' || (*v)[0] > '9') std::abort();
        for (char c : *v) {
            if (c != '.' && (c < '0' || c > '9')) std::abort();
        }
    }
    unreadable::Unreadable record;
    record.reason = classified->reason;
    record.theirs = classified->theirs;
    record.version = classified->version;
    (void)unreadable::says(record, "Desk", "0.1.31");

    unreadable::Unreadables table;
    const unreadable::Key32 device{1};
    if (!table.closed(device, device, reason)) std::abort();  // a new record is always reported
    if (table.due(device, device)) std::abort();              // and waits its first 30 s
    if (!table.of(device, "Desk")) std::abort();
    return 0;
}
