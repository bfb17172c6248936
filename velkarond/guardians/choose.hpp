#pragma once
// Choosing one's guardians: naming them with a threshold and a delay
// (`set`), asking a trusted contact to become one (`ask`), the state of
// one's guardians (`show`), and what these rest on: the fingerprint of a
// change, the persona a contact made for this person, whether a contact
// was asked already, and the notice that a held copy is full.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/bip39.hpp"
#include "identity/guardians.hpp"
#include "interface/reference.hpp"
#include "interface/table/guardians.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/recovery_words.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t DEFAULT_DELAY = 604'800;
inline constexpr std::string_view CHANGE_LABEL = "velkaron change fingerprint";

// Five BIP-39 words over the proposed policy's decision and commitments.
std::string change_fingerprint(const velkaron_identity::guardians::Policy& policy);

// A persona the contact made for this person that no standing guardian set
// uses yet, with its current encryption key. The core is the caller's.
std::optional<std::pair<Key32, velkaron_crypto::hybrid::HybridPublicKey>> persona_of(
    const core::Core& core, const velkaron_space::account::ContactRecord& contact);
bool asked_already(daemon::Daemon& hub, const velkaron_space::account::ContactRecord& contact);

// Refusals of `set`: the needs-words one apart from the others.
using SetRefusal = recovery::Refusal;

std::expected<velkaron_interface::table::GuardiansSetReply, SetRefusal> set(
    daemon::Daemon& hub, const std::vector<velkaron_interface::Ref>& who, std::optional<std::uint64_t> threshold,
    std::optional<std::uint64_t> delay, const std::optional<velkaron_crypto::bip39::SecretText>& words);
std::expected<std::string, Error> ask(daemon::Daemon& hub, const velkaron_interface::Ref& who);
std::expected<velkaron_interface::table::GuardiansReply, Error> show(daemon::Daemon& hub);
void tell_full(daemon::Daemon& hub);

// "with n guardians the threshold is between …"; none when t fits n.
std::optional<std::string> threshold_refusal(std::uint64_t n, std::uint64_t t);

}  // namespace velkarond::guardians
