#pragma once
// Where the reaching side keeps its links and tables for one hub until the
// hub holds them itself: made on first use, for the hub's life.

#include "velkarond/rendezvous/reach_links.hpp"
#include "velkarond/rendezvous/reach_tables.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

struct ReachSide {
    Links links;
    ReachTables tables;
};

// The hub's; valid while the hub lives.
ReachSide& reach_side(daemon::Daemon& hub);
inline Links& links_of(daemon::Daemon& hub) { return reach_side(hub).links; }
inline ReachTables& tables_of(daemon::Daemon& hub) { return reach_side(hub).tables; }

}  // namespace velkarond::rendezvous
