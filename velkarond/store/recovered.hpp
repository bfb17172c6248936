#pragma once
// The two identity entries that make a recovered device a working device
// of its identity.

#include <vector>

#include "identity/log.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/holder.hpp"

namespace velkarond::core {

// Its own key with admin power, then a fresh identity encryption key, both
// signed with the root that the recovery named. Touches no core: the
// recovery service runs it on the runtime's blocking pool.
Result<std::vector<WrittenEntry>> recovered_entries(velkaron_identity::log::IdentityLog log, const keys::Keys& keys,
                                                    const velkaron_crypto::sign::SigningKey& root);

}  // namespace velkarond::core
