#pragma once
// Recovery words: the root signing key they give, the refusals people read
// when they are mistyped or belong to another identity, and whether an
// identity change is signed by this device or needs the words.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/error.hpp"
#include "crypto/sign.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::recovery {

using velkaron_crypto::sign::SigningKey;

// A refusal that only the person's recovery words can lift.
struct NeedsWords {
    std::string text;
    const std::string& message() const noexcept { return text; }
};

// Why no signer was found: the words are needed, or they were refused.
using Refusal = std::variant<NeedsWords, Error>;
std::string message(const Refusal& refusal);

// This device signs the change with its own key.
struct DeviceSigns {};
using Signer = std::variant<DeviceSigns, SigningKey>;

// When this device may sign a change itself, and what it is told otherwise.
struct Rule {
    std::function<bool(std::uint8_t power)> allows;
    std::string refusal;

    static Rule adding_device();
    static Rule first_guardians();
    // Removing a device of power `power` named `name`.
    static Rule removing_device(std::uint8_t power, std::string_view name);
};

// The text for a person of a refused reading of recovery words.
std::string plain(const velkaron_crypto::error::Error& error);

// The root signing key of the words, when they are this identity's. The
// lock is held only while the identity state is read.
std::expected<SigningKey, Error> root_from_words(std::mutex& lock, const core::Core& core, std::string_view words);

std::expected<Signer, Refusal> signer(std::mutex& lock, const core::Core& core,
                                      std::optional<std::string_view> words, const Rule& rule);

}  // namespace velkarond::recovery
