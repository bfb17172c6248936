#pragma once
// Two devices of one account, as an install makes it with the second
// device's key added before it: for tests and fuzzers alike (no test
// framework here).

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

// `first` installed as "Ada" with `settings`, `second` holding the same
// identity log; the refusal's text otherwise. Both hold their device keys.
inline std::expected<void, std::string> install(const velkarond::paths::Paths& first,
                                                const velkarond::paths::Paths& second,
                                                velkarond::config::Config settings) {
    auto second_keys = velkarond::keys::Keys::load_or_create(second.device_key());
    if (!second_keys) return std::unexpected(std::string("no device key for the second device"));
    const auto& b = second_keys->device;
    auto prepared = velkarond::setup::prepare(first);
    if (!prepared) return std::unexpected(prepared.error().message());
    auto keys = velkarond::keys::Keys::load_or_create(first.device_key());
    if (!keys) return std::unexpected(std::string("no device key"));
    auto& created = prepared->created;
    if (!created.log.add_key(keys->device.signing, b.request(created.log.id(), velkaron_identity::log::Power::Device),
                             &created.identity_key)) {
        return std::unexpected(std::string("the second device's key was not added"));
    }
    auto installed = velkarond::setup::install(first, std::move(*prepared), settings, "Ada");
    if (!installed) return std::unexpected(installed.error().message());
    std::filesystem::copy_file(first.identity_log(), second.identity_log(),
                               std::filesystem::copy_options::overwrite_existing);
    return {};
}

}  // namespace one_identity
