#pragma once
// A double of what take_in asks of the hub: one space reached by one token,
// the key of one epoch, the entries held, and a record of the ingests,
// news and pulls asked for. A pull may bring heads that were missing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "crypto/secret.hpp"
#include "velkarond/mailbox/take_in.hpp"

namespace velkarond::tests::mailbox_intake {

namespace mb = velkarond::mailbox;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
    std::array<std::uint8_t, N> out{};
    out.fill(v);
    return out;
}

class Intake final : public mb::Intake {
  public:
    mb::Token token = filled<16>(1);
    mb::EpochId epoch = filled<16>(2);
    mb::Id32 space = filled<32>(3);
    std::array<std::uint8_t, 32> key = filled<32>(4);
    // The space holds the epoch's key.
    bool key_held = true;
    std::set<mb::Id32> held;
    // Heads a pull brings.
    std::set<mb::Id32> pulled_in;
    // What the ingest answers: a failure, and whether the set still waits.
    std::optional<std::string> ingest_fails;
    bool more = false;
    // An ingest that takes the entry in, so that it counts.
    bool counts = true;

    std::vector<mb::Bytes> ingested;
    std::size_t passed_on = 0;
    std::size_t pulls = 0;

    // An entry's id in this double: its first 32 bytes, zero-padded.
    static mb::Id32 id_of(std::span<const std::uint8_t> bytes) {
        mb::Id32 id{};
        std::copy_n(bytes.begin(), std::min(bytes.size(), id.size()), id.begin());
        return id;
    }

    std::optional<velkarond::core::EnvelopeSpace> envelope_space(const mb::Token& t, const mb::EpochId& e) override {
        if (t != token) return std::nullopt;
        velkarond::core::EnvelopeSpace out{space, std::nullopt};
        if (key_held && e == epoch) out.key = velkaron_crypto::secret::Secret32(std::span<const std::uint8_t, 32>(key));
        return out;
    }
    bool has(const mb::Id32& s, const mb::Id32& id) override { return s == space && held.contains(id); }
    bool entry_counts(const mb::Id32& s, std::span<const std::uint8_t> bytes) override {
        return s == space && held.contains(id_of(bytes));
    }
    asio::awaitable<std::expected<velkarond::core::Ingested, velkarond::Error>> ingest(mb::Id32, mb::Bytes entry) override {
        ingested.push_back(entry);
        if (ingest_fails) co_return std::unexpected(velkarond::Error(*ingest_fails));
        velkarond::core::Ingested out;
        if (counts) {
            held.insert(id_of(entry));
            out.added.push_back(entry);
            out.taken = 1;
        }
        out.decoded = 1;
        out.more = more;
        co_return out;
    }
    void pass_on(const mb::Id32&, velkarond::core::Ingested) override { ++passed_on; }
    asio::awaitable<bool> pull_for(mb::Id32) override {
        ++pulls;
        held.insert(pulled_in.begin(), pulled_in.end());
        co_return !pulled_in.empty();
    }
};

}  // namespace velkarond::tests::mailbox_intake
