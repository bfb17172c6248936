// The one road by which services write to a space: the write under the core
// lock, then, with the lock released, the news to peers and the raise of the
// change counter, in that order, so that a woken watcher finds the entries.

#include "velkarond/hub/daemon.hpp"

namespace velkarond::daemon {

namespace {

// Tells and counts what was written, even before a failure: those entries
// are stored and must reach peers, and must not be written again.
std::expected<std::vector<Key32>, Error> told(Daemon& hub, const Key32& space, core::Writes writes) {
    if (writes.error && writes.written.empty()) return std::unexpected(std::move(*writes.error));
    std::vector<Key32> ids;
    std::vector<Bytes> entries;
    ids.reserve(writes.written.size());
    entries.reserve(writes.written.size());
    for (core::WrittenEntry& w : writes.written) {
        ids.push_back(w.id);
        entries.push_back(std::move(w.bytes));
    }
    hub.push(space, std::move(entries));
    hub.bump();
    if (writes.error) return std::unexpected(std::move(*writes.error));
    return ids;
}

}  // namespace

std::expected<std::vector<Key32>, Error> Daemon::write_and_push(const Key32& space,
                                                                std::vector<core::SpaceOp> ops) {
    core::Writes writes = core()->write(space, std::move(ops));
    return told(*this, space, std::move(writes));
}

WriteIf Daemon::write_and_push_if(const Key32& space, std::vector<core::SpaceOp> ops,
                                  const std::function<bool(const core::Core&)>& still) {
    core::Writes writes;
    {
        auto c = core();
        if (!still(*c)) return {};
        writes = c->write(space, std::move(ops));
    }
    auto ids = told(*this, space, std::move(writes));
    if (!ids) return {WriteIf::Outcome::Failed, {}, std::move(ids.error())};
    return {WriteIf::Outcome::Written, std::move(*ids), std::nullopt};
}

}  // namespace velkarond::daemon
