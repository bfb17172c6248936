// The give exchange of a hand-over against a device whose every reply the
// input writes: the first bytes choose how many objects the space holds
// and how many attempts there are; then each reply is the end of the
// stream, any value, an objects message made of the space's objects and
// others, or a failed read. The exchange always ends; it sends only stored
// objects, one a message; and a reply that brought more objects than its
// want asked for has ended it with an error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "velkarond/tests/give_line_double.hpp"

namespace {

namespace sm = velkaron_sync::message;
using give_double::Bytes;
using give_double::Key32;
using velkarond::Error;
using Value = velkaron_encoding::value::Value;

// Plays the far device from a byte script that open and receive consume through next and take, so
// the same input replays the same exchange. The script and the object map are borrowed and must
// outlive the line.
class FuzzLine final : public velkarond::recovering::GiveLine {
  public:
    FuzzLine(std::span<const std::uint8_t> script, const std::map<Key32, Bytes>& objects)
        : script_(script), objects_(objects) {}

    // Resets the counts for a new attempt but leaves overfull set, so an excess in an early
    // attempt still shows at the end. A spent script yields 0, which opens.
    std::expected<void, Error> open() override {
        asked_ = 0;
        brought_ = 0;
        if (next() == 0xff) return std::unexpected(Error("the session is closed"));
        return {};
    }
    // The latest want sets the allowance for incoming objects. Before the first want after an open
    // it is 0, so a single object is already too many.
    asio::awaitable<std::expected<void, Error>> send(const sm::Message& message) override {
        if (const auto* want = std::get_if<sm::Want>(&message.body)) asked_ = want->ids.size();
        co_return std::expected<void, Error>{};
    }
    void finish() override {}
    asio::awaitable<std::expected<std::optional<Value>, Error>> receive() override {
        using Got = std::expected<std::optional<Value>, Error>;
        const std::uint8_t kind = next();
        switch (kind % 4) {
            case 0: co_return Got(std::nullopt);
            case 1: {
                const std::size_t length = next();
                const auto bytes = take(length);
                auto value = Value::decode(bytes);
                if (!value) co_return Got(std::unexpect, Error("a message that does not read"));
                count(*value);
                co_return Got(std::move(*value));
            }
            case 2: {
                sm::Objects objects;
                const std::size_t n = next() % 8;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint8_t pick = next();
                    // Without the high bit the pick wraps over the map: with 40 objects, 41 gives
                    // the second one. One message can hold the same object twice.
                    if (pick & 0x80 || objects_.empty()) {
                        objects.objects.push_back(give_double::sealed_object(10'000 + pick));
                    } else {
                        auto it = objects_.begin();
                        std::advance(it, pick % objects_.size());
                        objects.objects.push_back(it->second);
                    }
                }
                const auto value = velkarond::net::to_value(sm::Message{Key32{}, std::move(objects)});
                count(value);
                co_return Got(value);
            }
            default: co_return Got(std::unexpect, Error("the stream broke"));
        }
    }
    asio::awaitable<std::expected<void, Error>> send_objects(Key32, std::vector<Bytes> objects) override {
        ++sends;
        // The size is tested first, so front is not called on an empty list.
        if (objects.size() != 1 || !objects_.contains(give_double::id_of(objects.front()))) std::abort();
        co_return std::expected<void, Error>{};
    }

    std::size_t sends = 0;
    bool overfull = false;

  private:
    // A spent script reads as 0, which receive turns into the end of the stream, so a short input
    // cannot feed the exchange forever.
    std::uint8_t next() {
        if (at_ >= script_.size()) return 0;
        return script_[at_++];
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, script_.size() - at_);
        const auto out = script_.subspan(at_, n);
        at_ += n;
        return out;
    }
    // Adds up the objects since the last open, not per message: after a want of 3, two replies of
    // 2 set overfull. A value that is no message counts for nothing.
    void count(const Value& value) {
        auto message = velkarond::net::from_value(value);
        if (!message) return;
        if (const auto* objects = message->objects()) brought_ += objects->objects.size();
        if (brought_ > asked_) overfull = true;
    }

    std::span<const std::uint8_t> script_;
    const std::map<Key32, Bytes>& objects_;
    std::size_t at_ = 0;
    std::size_t asked_ = 0;
    std::size_t brought_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto objects = give_double::sealed_objects(1 + data[0] % 40);
    // First bytes 39 and 3 give 40 objects and 4 attempts, so at most 160 sends pass the check
    // below.
    const int attempts = 1 + data[1] % 4;
    const auto ids = give_double::ids_of(objects);
    const auto stored = give_double::stored_in(objects);
    FuzzLine line(std::span(data + 2, size - 2), objects);
    asio::io_context context;
    std::optional<std::expected<void, Error>> out;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            out = co_await velkarond::recovering::give(line, Key32{}, ids, stored, std::chrono::milliseconds(0),
                                                       attempts);
        },
        asio::detached);
    context.run();
    // The result is filled in when the coroutine finishes, so an exchange still suspended when the
    // context runs out of work is caught here.
    if (!out) std::abort();
    if (line.sends > static_cast<std::size_t>(attempts) * ids.size()) std::abort();
    // The inner result is true when the exchange succeeded, which an overfull reply must not lead
    // to, whichever attempt it came in.
    if (line.overfull && *out) std::abort();
    return 0;
}
