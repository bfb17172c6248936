#pragma once
// The process-wide locks that keep a clean-up pass from deleting objects a
// writer has stored but not yet named.

#include <mutex>
#include <shared_mutex>

namespace velkarond::fs::commit {

// Held by the committer for a whole commit, and by every clean-up pass
// right after the clean-up lock, for the part of the pass that judges and
// deletes.
extern std::mutex COMMITTING;

}  // namespace velkarond::fs::commit

namespace velkarond::cleanup {

// Held shared by every other writer (write, put, copies, share attachments,
// restore's fetch) from its first stored object until the entry naming it is
// written; a pass holds it exclusively right after `COMMITTING` and lets it go
// with `COMMITTING`.
extern std::shared_mutex NAMING;

// A writer's hold on `NAMING`, from its first stored object to the end.
using Naming = std::shared_lock<std::shared_mutex>;
inline Naming naming() { return Naming(NAMING); }

}  // namespace velkarond::cleanup
