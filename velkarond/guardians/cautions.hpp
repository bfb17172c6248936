#pragma once
// What protects a person against someone taking over their identity: the
// objection on the person's own devices, and on a guardian's device which
// recovery is shown, how a typed fingerprint picks one, the cautions to
// read before confirming and the rows of the changes under way.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "interface/reference.hpp"
#include "interface/table/guardians.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::guardians {

struct Shown {
    std::optional<Wanted> shown;
    std::vector<Wanted> waiting;
    std::vector<Wanted> nevers;
};

std::expected<void, Error> object(daemon::Daemon& hub, const std::optional<std::string>& fingerprint);

// The split of the person's recoveries: `wanted` and the nevers set given.
Shown shown_of(std::vector<Wanted> recoveries, const Seen& seen, const std::set<Key32>& nevers);
Shown shown(daemon::Daemon& hub, const Seen& seen, const Guarded& g);

std::expected<std::size_t, Error> pick_fingerprint(const std::vector<std::string>& candidates, std::string_view given,
                                                   const std::string& name);
std::expected<Wanted, Error> find_wanted(daemon::Daemon& hub, const Guarded& g, std::string_view fingerprint);
// The same over what `shown` split.
std::expected<Wanted, Error> find_in(const Shown& split, const std::string& name, std::string_view fingerprint);

std::string caution(const std::string& name);
std::string change_caution(const std::string& name);
std::string second_warning(const std::string& name, std::size_t waiting);
std::expected<void, Error> heeded(const std::string& name, bool understood);
std::expected<velkaron_interface::table::GuardingCautionReply, Error> caution_for(daemon::Daemon& hub,
                                                                                 const velkaron_interface::Ref& who);
std::vector<velkaron_interface::table::GuardianChange> changes_shown(daemon::Daemon& hub, const Seen& seen,
                                                                      const Guarded& g);

}  // namespace velkarond::guardians
