// A received clipboard record of any value: taking it never fails badly,
// and what it keeps is a clip of valid UTF-8 within the size limit whose
// time is never past the clock; the newest-wins board keeps the later one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "encoding/codec.hpp"
#include "encoding/value.hpp"
#include "velkarond/clipboard/clipboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace clipboard = velkarond::clipboard;
    auto value = velkaron_encoding::value::Value::decode({data, size});
    if (!value) return 0;
    clipboard::Key32 account{};
    if (const auto* r = value->as_record()) {
        // Let the fuzzer reach the deeper checks: the account it names is this one's.
        if (const auto* f = r->get(1); f && f->as_bytes() && f->as_bytes()->size() == 32)
            std::copy(f->as_bytes()->begin(), f->as_bytes()->end(), account.begin());
    }
    constexpr std::uint64_t now = 1'700'000'000'000;
    (void)clipboard::is_clip(*value);
    auto clip = clipboard::received(*value, account, "Phone", now);
    if (!clip) return 0;
    const auto* text = reinterpret_cast<const std::uint8_t*>(clip->text.data());
    if (clip->text.size() > clipboard::max_text) std::abort();
    if (!velkaron_encoding::codec::valid_utf8({text, clip->text.size()})) std::abort();
    if (clip->at > now || clip->here) std::abort();
    clipboard::Board board;
    board.put({"here", "Desk", now, true});
    const bool taken = board.offer(*clip);
    if (taken != (clip->at >= now)) std::abort();
    return 0;
}
