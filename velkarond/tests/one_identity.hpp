#pragma once
// Two devices of one account, as an install makes it with the second
// device's key added before it: for tests and fuzzers alike (no test
// framework here).

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velkarond/control/format.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/setup.hpp"

namespace one_identity {

// device.key and the store's marker, as a first start would make them.
inline velkarond::keys::Keys device_keys(const velkarond::paths::Paths& paths) {
    if (!velkarond::format::write(paths.data_dir)) std::abort();
    auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
    if (!keys) std::abort();
    return std::move(*keys);
}

// `first` installed as "Ada" with `settings`, each of `others` holding the
// same identity log, its key added before it; the refusal's text otherwise.
// Every device holds its device keys.
inline std::expected<void, std::string> install_all(const velkarond::paths::Paths& first,
                                                    const std::vector<const velkarond::paths::Paths*>& others,
                                                    velkarond::config::Config settings) {
    auto prepared = velkarond::setup::prepare(first);
    if (!prepared) return std::unexpected(prepared.error().message());
    auto keys = velkarond::keys::Keys::load_or_create(first.device_key());
    if (!keys) return std::unexpected(std::string("no device key"));
    auto& created = prepared->created;
    for (const auto* other : others) {
        auto other_keys = velkarond::keys::Keys::load_or_create(other->device_key());
        if (!other_keys) return std::unexpected(std::string("no device key for another device"));
        const auto& b = other_keys->device;
        if (!created.log.add_key(keys->device.signing,
                                 b.request(created.log.id(), velkaron_identity::log::Power::Device),
                                 &created.identity_key)) {
            return std::unexpected(std::string("another device's key was not added"));
        }
    }
    auto installed = velkarond::setup::install(first, std::move(*prepared), settings, "Ada");
    if (!installed) return std::unexpected(installed.error().message());
    for (const auto* other : others)
        std::filesystem::copy_file(first.identity_log(), other->identity_log(),
                                   std::filesystem::copy_options::overwrite_existing);
    return {};
}

// `first` installed as "Ada" with `settings`, `second` holding the same
// identity log; the refusal's text otherwise. Both hold their device keys.
inline std::expected<void, std::string> install(const velkarond::paths::Paths& first,
                                                const velkarond::paths::Paths& second,
                                                velkarond::config::Config settings) {
    return install_all(first, {&second}, std::move(settings));
}

}  // namespace one_identity
