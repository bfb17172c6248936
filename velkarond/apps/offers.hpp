#pragma once
// Application spaces that contacts offered to this person, and joining one
// on the user's word.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interface/table/applications.hpp"
#include "interface/typed/values.hpp"
#include "velkarond/apps/state.hpp"

namespace velkarond::core {
struct Core;
}  // namespace velkarond::core

namespace velkarond::apps {

struct Offered {
    Id space{};
    std::string from;
    std::string name;
    // The application document's name and sentence, when the space holds it.
    std::optional<std::pair<std::string, std::string>> application;
};

std::vector<Offered> offers(const core::Core& core);
std::vector<velkaron_interface::table::AppOffer> list_offers(daemon::Daemon& hub);
std::expected<velkaron_interface::table::AppJoinReply, Error> join(daemon::Daemon& hub,
                                                                    const velkaron_interface::typed::Reference& space);

}  // namespace velkarond::apps
