#pragma once
// What the network object fetcher takes from this component under its own name.

#include "sync/message.hpp"

namespace velkaron_sync::fetch {

using message::want_messages;

}  // namespace velkaron_sync::fetch
