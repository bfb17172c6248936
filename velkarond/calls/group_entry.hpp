#pragma once
// Making a group-call entry: every table empty, the counters at the clock's
// count, or, for a call this process took part in before, past the last
// counters it used.

#include <optional>

#include "velkarond/calls/call.hpp"
#include "velkarond/control/calls.hpp"

namespace velkarond::calls {

// A new entry; `own` absent when this device only carries the call.
Group new_group(const Key32& group, std::optional<mesh::Id> own, bool ringing_first);
// The same, its counters going on from the kept ones of this call id.
Group new_group(Service& service, const CallId& call, const Key32& group,
                std::optional<mesh::Id> own, bool ringing_first);
// A presence frame of this device's own, marked sent on the entry's tree
// and counted; none when this device only carries the call.
std::optional<mesh::Bytes> presence(const velkaron_crypto::sign::SigningKey& key, Group& entry, const CallId& call,
                                    mesh::Instant now);
// Keeps the entry's counters for a later entry of the same call.
void keep_counters(Service& service, const CallId& call, const Group& entry);

}  // namespace velkarond::calls
