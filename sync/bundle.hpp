#pragma once
// Bundles: objects messages packed into one record of kind 12, in the clear or sealed to one
// recipient's hybrid public key.

#include <array>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/seal.hpp"
#include "encoding/value.hpp"
#include "sync/error.hpp"
#include "sync/message.hpp"

namespace velkaron_sync::bundle {

using message::Message;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

class Bundle {
  public:
    struct Plain {
        std::vector<Message> messages;
    };
    struct Sealed {
        std::array<std::uint8_t, 32> value;
        velkaron_crypto::seal::Sealed box;
    };

    static error::Result<Bundle> plain(std::vector<Message> messages);
    static error::Result<Bundle> sealed(const std::array<std::uint8_t, 32>& value,
                                        const velkaron_crypto::hybrid::HybridPublicKey& recipient,
                                        const std::vector<Message>& messages);

    Record to_record() const;
    std::vector<std::uint8_t> encode() const;
    static error::Result<Bundle> decode(std::span<const std::uint8_t> bytes);

    // A sealed bundle needs the recipient's key pair.
    error::Result<std::vector<Message>> messages(
        const velkaron_crypto::hybrid::HybridKeyPair* key_pair) const;

    bool is_sealed() const { return std::holds_alternative<Sealed>(v_); }
    const std::variant<Plain, Sealed>& variant() const { return v_; }

  private:
    explicit Bundle(std::variant<Plain, Sealed> v) : v_(std::move(v)) {}
    std::variant<Plain, Sealed> v_;
};

// Objects messages from a list of records.
error::Result<std::vector<Message>> messages_from(std::span<const Value> items);

}  // namespace velkaron_sync::bundle
