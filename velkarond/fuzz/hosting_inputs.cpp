// Hosting's readers of what a host or a directory gives, chosen by the
// first byte: collecting at a host over fetch replies decoded from the
// bytes, with a take-in that keeps the envelopes the bytes say; and the
// names of hosted directories and end markers' texts. Nothing may crash,
// the acknowledgement never passes an envelope kept, and a collection
// reads at most its page bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "encoding/text.hpp"
#include "platform/runtime.hpp"
#include "velkarond/host/hosting_state.hpp"
#include "velkarond/host/hosting_task.hpp"
#include "velkarond/mailbox/collect_at.hpp"

namespace hosting_inputs {

namespace mb = velkarond::mailbox;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

velkaron_platform::runtime::Runtime& runtime() {
    static velkaron_platform::runtime::Runtime r(1, "fuzz-hosting");
    return r;
}

void collect(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::uint8_t kept_mask = bytes[0];
    bytes = bytes.subspan(1);
    std::size_t fetches = 0;
    std::optional<std::uint64_t> acked;
    std::optional<std::uint64_t> first_kept;
    std::size_t offered = 0;
    mb::CollectSteps steps;
    steps.call = [&](Record request) -> asio::awaitable<std::expected<Record, velkarond::Error>> {
        const auto* op = request.get(0)->as_int();
        if (op->get() == 3) {
            acked = static_cast<std::uint64_t>(request.get(1)->as_int()->get());
            co_return Record();
        }
        ++fetches;
        // Each reply is the next length-prefixed value of the bytes.
        if (bytes.size() < 2) co_return std::unexpected(velkarond::Error("no reply"));
        const std::size_t len = std::min<std::size_t>(bytes.size() - 2, (bytes[0] << 8) | bytes[1]);
        auto decoded = velkaron_encoding::value::Value::decode(bytes.subspan(2, len));
        bytes = bytes.subspan(2 + len);
        if (!decoded || !decoded->as_record()) co_return std::unexpected(velkarond::Error("not a record"));
        co_return *decoded->as_record();
    };
    steps.take_in = [&](mb::Held held) -> asio::awaitable<bool> {
        const bool kept = (kept_mask >> (offered++ % 8)) & 1;
        if (kept && !first_kept) first_kept = held.seq;
        co_return kept;
    };
    steps.unix_now = [] { return std::uint64_t{1}; };
    std::optional<mb::HeldBack> held_back;
    const auto got = runtime().handle().block_on(mb::collect_at(steps, held_back));
    if (fetches > mb::collect_pages_most) std::abort();
    if (got && got->count > offered) std::abort();
    // An envelope kept (and not yet a day) fails the collection.
    if (got && first_kept && !got->failed) std::abort();
    if (got && !got->count && acked) std::abort();
}

void names(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const auto person = velkarond::hosting::person_of_name(text)) {
        // A name it takes is 64 hex digits of that id in some letter case.
        std::string lower(text);
        for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        if (lower != velkaron_encoding::text::hex(*person)) std::abort();
    }
    if (const auto at = velkarond::hosting::marker_time(text)) {
        if (velkarond::hosting::marker_time(std::to_string(*at)) != at) std::abort();
    }
}

}  // namespace hosting_inputs

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        hosting_inputs::collect(rest);
    } else {
        hosting_inputs::names(rest);
    }
    return 0;
}
