#pragma once
// The stores this device keeps for the people it hosts, under one lock, and
// the tokens admitted on the endpoint for each of them, under another.

#include <map>
#include <mutex>
#include <set>

#include "velkarond/mailbox/store.hpp"

namespace velkarond::hosting {

using PersonId = std::array<std::uint8_t, 32>;

struct Hosted {
    std::mutex mutex;
    std::map<PersonId, mailbox::Store> stores;

    // Whether the token was not in the person's index yet.
    bool index_add(const PersonId& person, const mailbox::Token& token) {
        std::lock_guard lock(index_mutex_);
        return index_[person].insert(token).second;
    }
    // Whether it was there.
    bool index_remove(const PersonId& person, const mailbox::Token& token) {
        std::lock_guard lock(index_mutex_);
        auto found = index_.find(person);
        return found != index_.end() && found->second.erase(token) > 0;
    }

  private:
    std::mutex index_mutex_;
    std::map<PersonId, std::set<mailbox::Token>> index_;
};

}  // namespace velkarond::hosting
