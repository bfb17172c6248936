/*
 * Reads guardian records out of the own account space and builds the setting keys that go with
 * them. The readers taking a core or a hub first go through own_account and give an empty result
 * without one; the parsing itself sits in named_in and nevers_in, which need no lock.
 */
#include "velkarond/guardians/records.hpp"

#include "encoding/text.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

namespace account = velkaron_space::account;

// A holder whose space is not open or is held light counts as none, so callers may use
// holder->space unchecked.
const core::Holder* own_account(const core::Core& core) {
    const core::Holder* holder = core.account();
    if (!holder || !holder->space || holder->space->light()) return nullptr;
    return holder;
}

std::vector<NamedPolicy> named_in(const account::State& state) {
    std::vector<NamedPolicy> out;
    for (const auto& record : account::guardians_named(state)) {
        // The salt of each recorded pair becomes the persona half of the named pair.
        NamedPolicy named{record.policy_entry, {}, record.time};
        for (const auto& pair : record.pairs) named.pairs.emplace_back(pair.identity, pair.salt);
        out.push_back(std::move(named));
    }
    return out;
}

std::vector<NamedPolicy> named_policies(const core::Core& core) {
    const core::Holder* holder = own_account(core);
    if (!holder) return {};
    return named_in(holder->space->state());
}

std::set<Key32> nevers_in(std::span<const account::Setting> settings) {
    std::set<Key32> out;
    for (const auto& setting : settings) {
        if (!setting.key.starts_with(NEVER_PREFIX)) continue;
        const auto* one = setting.value.as_int();
        // Only the integer 1 counts as a never; a setting with 0 or text is passed over, as is a
        // key whose rest is not a valid id.
        if (!one || one->get() != 1) continue;
        if (auto id = core::hex32(std::string_view(setting.key).substr(NEVER_PREFIX.size()))) out.insert(*id);
    }
    return out;
}

std::set<Key32> nevers(daemon::Daemon& hub) {
    auto core = hub.core();
    const core::Holder* holder = own_account(*core);
    if (!holder) return {};
    return nevers_in(account::settings(holder->space->state()));
}

std::string never_key(const Key32& decision) {
    return std::string(NEVER_PREFIX) + velkaron_encoding::text::hex(decision);
}

std::string applied_key(const Key32& decision) {
    return std::string(APPLIED_PREFIX) + velkaron_encoding::text::hex(decision);
}

}  // namespace velkarond::guardians
