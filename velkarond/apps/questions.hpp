#pragma once
// The questions programs put to the user, as the control client lists and
// answers them.

#include <expected>
#include <vector>

#include "interface/table/applications.hpp"
#include "velkarond/apps/state.hpp"

namespace velkarond::apps {

std::vector<velkaron_interface::table::AppQuestion> questions(daemon::Daemon& hub);
std::expected<void, Error> answer(daemon::Daemon& hub, const velkaron_interface::table::AppAnswerArgs& args);

}  // namespace velkarond::apps
