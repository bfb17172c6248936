#pragma once
// The hosting state of the hub: the stores this device keeps for the people
// it hosts, under one lock; the tokens admitted on the endpoint for each of
// them, under another; and the tables with which the hosted side paces its
// attempts toward its own hosts, each under its own lock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/notify.hpp"
#include "velkarond/host/backoff.hpp"
#include "velkarond/mailbox/store.hpp"

namespace velkarond::hosting {

using PersonId = std::array<std::uint8_t, 32>;
using DeviceId = std::array<std::uint8_t, 32>;
using SharedBudget = std::shared_ptr<std::atomic<std::uint64_t>>;

struct Hosted {
    // The stores found in `dir`, each with the hosted settings; entries not
    // named by 64 hex digits are left alone. Never fails.
    static std::shared_ptr<Hosted> load(const std::filesystem::path& dir);
    // A person's store directory: the one it was loaded from, or the lower-
    // case hex of the id beneath `dir`.
    std::filesystem::path dir_of(const PersonId& person);

    std::filesystem::path dir;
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
    // The person's admitted tokens, taken out of the index.
    std::set<mailbox::Token> index_take(const PersonId& person) {
        std::lock_guard lock(index_mutex_);
        auto found = index_.find(person);
        if (found == index_.end()) return {};
        auto out = std::move(found->second);
        index_.erase(found);
        return out;
    }
    // The admitted tokens of the person that are not among `active`, taken
    // out of the index: the index stays within the store's tokens.
    std::vector<mailbox::Token> index_keep_only(const PersonId& person, const std::set<mailbox::Token>& active) {
        std::lock_guard lock(index_mutex_);
        std::vector<mailbox::Token> out;
        auto found = index_.find(person);
        if (found == index_.end()) return out;
        for (auto it = found->second.begin(); it != found->second.end();) {
            if (active.contains(*it)) {
                ++it;
            } else {
                out.push_back(*it);
                it = found->second.erase(it);
            }
        }
        return out;
    }

    std::mutex budgets_mutex;
    std::map<std::pair<PersonId, std::uint64_t>, SharedBudget> relay_budgets;

    std::mutex presenting_mutex;
    std::map<DeviceId, Attempt> presenting;
    std::mutex collecting_mutex;
    std::map<DeviceId, Attempt> collecting;
    std::mutex told_mutex;
    std::set<DeviceId> told;
    std::mutex reaching_mutex;
    std::map<DeviceId, Again> reaching;
    std::mutex naming_mutex;
    std::map<DeviceId, Again> naming;
    // Per host device: the seq of the envelope that holds its acknowledgement
    // back, and the Unix second it was first seen doing so.
    std::mutex held_back_mutex;
    std::map<DeviceId, std::pair<std::uint64_t, std::uint64_t>> held_back;

    std::atomic<std::uint64_t> network_changes{0};
    velkaron_platform::notify::Notify wake;

    // The one clock of hosting: UTC days, the seven days of an ended store
    // and the back-offs. Tests set their own.
    std::function<std::uint64_t()> unix_now = [] {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        return s < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(s);
    };
    std::function<Mono()> mono = [] { return std::chrono::steady_clock::now(); };

  private:
    std::mutex index_mutex_;
    std::map<PersonId, std::set<mailbox::Token>> index_;
    // Directories loaded under a name other than the lower-case hex of the id.
    std::map<PersonId, std::filesystem::path> loaded_from_;
};

}  // namespace velkarond::hosting
