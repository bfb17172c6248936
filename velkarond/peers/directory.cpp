/*
 * Answers lookups by X25519 key from an immutable snapshot, with own devices and contacts' devices
 * in separate maps. Readers hold the shared lock for the whole lookup, so the snapshot they read
 * cannot be replaced under them.
 */
#include "velkarond/peers/directory.hpp"

#include <mutex>

namespace velkarond::directory {

namespace {

Key32 x25519_of(const HybridPublicKey& key) {
    Key32 out{};
    const auto& x = key.x25519();
    std::copy(x.begin(), x.end(), out.begin());
    return out;
}

}  // namespace

std::optional<HybridPublicKey> Directory::link_key(const Key32& x25519) const {
    std::shared_lock g(mutex_);
    if (auto it = content_->own.find(x25519); it != content_->own.end()) return it->second.link;
    if (auto it = content_->contacts.find(x25519); it != content_->contacts.end() && !it->second.empty()) {
        return it->second.front().link;
    }
    return std::nullopt;
}

bool Directory::verify_device(const Key32& person, const Key32& device_key, const Key32& x25519) const {
    std::shared_lock g(mutex_);
    const Content& c = *content_;
    // With no own identity the person is empty and compares unequal to any key. A miss among the
    // own devices still falls through to the contacts.
    if (c.person == person) {
        if (auto it = c.own.find(x25519); it != c.own.end() && it->second.device == device_key) return true;
    }
    auto it = c.contacts.find(x25519);
    if (it == c.contacts.end()) return false;
    // Several contacts may list the same X25519 key, so the whole list is searched; device and
    // person must match in the same entry.
    return std::ranges::any_of(it->second, [&](const ContactDevice& d) {
        return d.device == device_key && d.person == person;
    });
}

void Directory::update(const IdentityRef& own, std::span<const IdentityRef> contacts) {
    auto fresh = std::make_shared<Content>();
    for (const IdentityRef& state : contacts) {
        if (!state) continue;
        for (const auto& [key, info] : state->keys) {
            // A device without a link key has nothing to be looked up by and is left out.
            if (!info.link) continue;
            ContactDevice device{*info.link, {}, {}};
            std::copy(key.begin(), key.end(), device.device.begin());
            std::copy(state->identity.begin(), state->identity.end(), device.person.begin());
            fresh->contacts[x25519_of(*info.link)].push_back(std::move(device));
        }
    }
    if (own) {
        Key32 person{};
        std::copy(own->identity.begin(), own->identity.end(), person.begin());
        fresh->person = person;
        for (const auto& [key, info] : own->keys) {
            if (!info.link) continue;
            OwnDevice device{*info.link, {}};
            std::copy(key.begin(), key.end(), device.device.begin());
            // If two own devices share an X25519 key, the one visited last stays; the contacts'
            // map keeps them all.
            fresh->own.insert_or_assign(x25519_of(*info.link), std::move(device));
        }
    }
    std::shared_ptr<const Content> old;
    {
        std::unique_lock g(mutex_);
        old = std::exchange(content_, std::move(fresh));
    }
    // The old content is dropped here, outside the lock.
}

}  // namespace velkarond::directory
