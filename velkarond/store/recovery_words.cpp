/*
 * Turns recovery words into a root signing key and settles who signs an identity change. The
 * signer function puts the power of this device's key to a Rule; if the rule says no, it falls
 * back on the words, which root_from_words parses and checks against the identity log. A refusal
 * is either NeedsWords, when no words were given, or an Error about the words. The core is read
 * under the caller's mutex, in short blocks that leave the parsing outside.
 */
#include "velkarond/store/recovery_words.hpp"

#include "crypto/bip39.hpp"

namespace velkarond::recovery {

using velkaron_crypto::bip39::RecoveryPhrase;
using velkaron_crypto::error::MnemonicError;

std::string message(const Refusal& refusal) {
    return std::visit([](const auto& r) { return std::string(r.message()); }, refusal);
}

Rule Rule::adding_device() {
    return {[](std::uint8_t power) { return power >= 2; },
            "this device cannot add devices (it is not an admin device)"};
}

Rule Rule::first_guardians() {
    // No power passes, so signer goes on to the words on any device.
    return {[](std::uint8_t) { return false; }, "your first guardians are named with your recovery words"};
}

Rule Rule::removing_device(std::uint8_t power, std::string_view name) {
    std::string refusal = power >= 2 ? std::string(name) + ", is an admin device: no device can remove it"
                                     : "this device cannot remove " + std::string(name) + " (it is not an admin device)";
    // With own power 2, a target of power 0 or 1 passes and one of power 2 does not. The target's
    // power is captured by value because the rule outlives this call.
    return {[power](std::uint8_t own) { return own >= 2 && (power == 0 || power < own); }, std::move(refusal)};
}

std::string plain(const velkaron_crypto::error::Error& error) {
    const auto* mnemonic = error.get_if<velkaron_crypto::error::Error::Mnemonic>();
    if (!mnemonic) return error.message();
    const MnemonicError& m = mnemonic->error;
    if (const auto* count = m.get_if<MnemonicError::WordCount>()) {
        return "that is " + std::to_string(count->found) + " words; there are " + std::to_string(count->expected);
    }
    if (const auto* word = m.get_if<MnemonicError::UnknownWord>()) {
        // Positions count from 0, so position 0 is told as word 1.
        return "word " + std::to_string(word->position + 1) + " is not a recovery word; check its spelling";
    }
    return "the words do not fit together: one is wrong or out of place";
}

std::expected<SigningKey, Error> root_from_words(std::mutex& lock, const core::Core& core, std::string_view words) {
    auto phrase = RecoveryPhrase::parse(words);
    if (!phrase) return std::unexpected(Error(plain(phrase.error())));
    SigningKey root = phrase->root_signing_key();
    std::uint8_t power = 0;
    {
        std::lock_guard held(lock);
        if (!core.identity) return std::unexpected(Error("this device does not belong to anyone"));
        power = core.identity->log.state()->power(root.public_key());
    }
    if (power != 3) {
        return std::unexpected(Error(
            "these are not your recovery words: they are real recovery words, but not the ones for your identity"));
    }
    return root;
}

std::expected<Signer, Refusal> signer(std::mutex& lock, const core::Core& core,
                                      std::optional<std::string_view> words, const Rule& rule) {
    std::uint8_t power = 0;
    {
        // The lock must be released before root_from_words, which takes the same mutex. Without an
        // identity the power stays 0.
        std::lock_guard held(lock);
        if (core.identity) power = core.identity->log.state()->power(core.keys->device.signing.public_key());
    }
    if (rule.allows(power)) return DeviceSigns{};
    if (words) {
        auto root = root_from_words(lock, core, *words);
        if (!root) return std::unexpected(Refusal(root.error()));
        return Signer(std::move(*root));
    }
    return std::unexpected(Refusal(NeedsWords{rule.refusal}));
}

}  // namespace velkarond::recovery
