#pragma once
// A guardian's device as the give exchange meets it, played from a script:
// objects that read as sealed entries, and a line whose device answers
// each want from what it holds, takes what it is sent or not, adds objects
// nobody asked for, never answers, or cannot be reached. Shared by the
// tests, the fuzzer and the benchmark of the hand-over (no test framework
// here).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto/derive.hpp"
#include "platform/timer.hpp"
#include "space/numbers.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/recovering/hand_over.hpp"

namespace give_double {

using velkarond::Error;
using velkarond::recovering::Bytes;
using velkarond::recovering::Key32;
namespace sm = velkaron_sync::message;

// An object that reads as a sealed entry, told apart by `n`; its id is the
// hash of its bytes, as a sealed entry's is.
inline Bytes sealed_object(std::uint64_t n) {
    namespace field = velkaron_space::numbers::sealed_field;
    std::array<std::uint8_t, 16> epoch{};
    std::array<std::uint8_t, 24> nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return velkaron_encoding::value::Record()
        .with(field::KIND, velkaron_space::numbers::SEALED_ENTRY_KIND)
        .with(field::EPOCH, epoch)
        .with(field::NONCE, nonce)
        .with(field::CIPHERTEXT, Bytes(40, static_cast<std::uint8_t>(n)))
        .encode();
}

inline Key32 id_of(const Bytes& object) { return velkaron_crypto::derive::hash(object); }

// Objects numbered from `first`, by id (so in ascending order of ids).
inline std::map<Key32, Bytes> sealed_objects(std::uint64_t count, std::uint64_t first = 0) {
    std::map<Key32, Bytes> out;
    for (std::uint64_t n = first; n < first + count; ++n) {
        auto object = sealed_object(n);
        out.emplace(id_of(object), std::move(object));
    }
    return out;
}

inline std::vector<Key32> ids_of(const std::map<Key32, Bytes>& objects) {
    std::vector<Key32> out;
    for (const auto& [id, bytes] : objects) out.push_back(id);
    return out;
}

// What the scripted device did, shared with the test.
struct Seen {
    std::mutex mutex;
    std::atomic<int> lines{0};
    std::atomic<int> opens{0};
    std::atomic<int> sends{0};
    std::vector<std::size_t> wants;  // ids per want, in order
    std::size_t most_per_send = 0;
};

// The device: what it holds, and how it answers.
struct Device {
    std::map<Key32, Bytes> holds;
    bool takes = true;            // what it is sent, it holds
    bool silent = false;          // never answers a want
    bool unreachable = false;     // no stream opens
    std::size_t unasked = 0;      // objects nobody asked for added to each reply
    std::uint64_t unasked_from = 1'000'000;
};

class ScriptedLine final : public velkarond::recovering::GiveLine {
  public:
    ScriptedLine(std::shared_ptr<Device> device, std::shared_ptr<Seen> seen)
        : device_(std::move(device)), seen_(std::move(seen)) {
        ++seen_->lines;
    }

    std::expected<void, Error> open() override {
        ++seen_->opens;
        replies_.clear();
        if (device_->unreachable) return std::unexpected(Error("the session is closed"));
        return {};
    }
    asio::awaitable<std::expected<void, Error>> send(const sm::Message& message) override {
        const auto* want = std::get_if<sm::Want>(&message.body);
        if (!want) co_return std::expected<void, Error>(std::unexpect, Error("not a want"));
        {
            std::lock_guard held(seen_->mutex);
            seen_->wants.push_back(want->ids.size());
        }
        std::lock_guard held(mutex_);
        auto answers = sm::answer_want(message.label, want->ids, [&](const Key32& id) -> std::optional<Bytes> {
            const auto found = device_->holds.find(id);
            if (found == device_->holds.end()) return std::nullopt;
            return found->second;
        });
        if (device_->unasked > 0) {
            sm::Objects extra;
            for (std::size_t i = 0; i < device_->unasked; ++i) extra.objects.push_back(sealed_object(device_->unasked_from + i));
            answers.push_back(sm::Message{message.label, std::move(extra)});
        }
        for (const auto& m : answers) replies_.push_back(velkarond::net::to_value(m));
        co_return std::expected<void, Error>{};
    }
    void finish() override {}
    asio::awaitable<std::expected<std::optional<velkaron_encoding::value::Value>, Error>> receive() override {
        using Got = std::expected<std::optional<velkaron_encoding::value::Value>, Error>;
        if (device_->silent) {
            co_await velkaron_platform::timer::sleep(std::chrono::hours(1));
            co_return Got(std::unexpect, Error("timed out"));
        }
        std::lock_guard held(mutex_);
        if (replies_.empty()) co_return Got(std::nullopt);
        auto next = std::move(replies_.front());
        replies_.erase(replies_.begin());
        co_return Got(std::move(next));
    }
    asio::awaitable<std::expected<void, Error>> send_objects(Key32, std::vector<Bytes> objects) override {
        ++seen_->sends;
        {
            std::lock_guard held(seen_->mutex);
            seen_->most_per_send = std::max(seen_->most_per_send, objects.size());
        }
        std::lock_guard held(mutex_);
        if (device_->takes) {
            for (auto& o : objects) device_->holds.emplace(id_of(o), std::move(o));
        }
        co_return std::expected<void, Error>{};
    }

  private:
    std::shared_ptr<Device> device_;
    std::shared_ptr<Seen> seen_;
    std::mutex mutex_;
    std::vector<velkaron_encoding::value::Value> replies_;
};

// The stored bytes of those ids the map holds, in the ids' order.
inline velkarond::recovering::Stored stored_in(const std::map<Key32, Bytes>& objects) {
    return [&objects](std::span<const Key32> ids) {
        std::vector<Bytes> out;
        for (const auto& id : ids) {
            if (const auto found = objects.find(id); found != objects.end()) out.push_back(found->second);
        }
        return out;
    };
}

}  // namespace give_double
