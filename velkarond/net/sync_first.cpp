// The first message of a Core(1) stream, by its op and the peer's access.

#include "velkarond/net/sync_first.hpp"

namespace velkarond::net {

namespace {

namespace sm = velkaron_sync::message;
using Kind = FirstStep::Kind;

FirstStep of(Kind kind, const Key32& label = {}) {
    FirstStep s;
    s.kind = kind;
    s.label = label;
    return s;
}

}  // namespace

FirstStep first_step(FirstView& hub, const velkaron_encoding::value::Value& first) {
    auto m = from_value(first);
    if (!m) {
        const auto* unknown = m.error().sync ? m.error().sync->get_if<velkaron_sync::error::SyncError::UnknownOp>()
                                             : nullptr;
        // A message that fails to decode for any reason but an unknown op resets the stream; the
        // label stays zero, since none was read.
        if (!unknown) return of(Kind::Reset);
        auto s = of(Kind::Drain);
        // Any other unknown op is drained as well, but with `older` left empty.
        if (unknown->op == 1 || unknown->op == 5) s.older = unknown->op;
        return s;
    }
    // Copied out first, as the bodies and, for a turn, the whole message are moved from below.
    const Key32 label = m->label;
    if (auto* want = std::get_if<sm::Want>(&m->body)) {
        auto s = of(Kind::Finish, label);
        s.access = hub.access(label);
        if (s.access.reads()) s.answers = hub.answer_want(label, want->ids);
        return s;
    }
    if (auto* objects = std::get_if<sm::Objects>(&m->body)) {
        const auto a = hub.access(label);
        if (!a.writes()) return of(Kind::Nothing, label);
        auto s = of(Kind::Ingest, label);
        s.access = a;
        s.objects = std::move(objects->objects);
        return s;
    }
    if (auto* ids = std::get_if<sm::IdList>(&m->body)) {
        const auto a = hub.access(label);
        if (!a.announces()) return of(Kind::Nothing, label);
        auto [missing, waiting] = hub.lacking(label, ids->ids);
        // Fetch wins over Reconcile: ids A, B and C with only B held give A and C to fetch, even
        // if the set is waiting. An empty list leaves nothing missing, so `waiting` alone decides.
        // The kind is worked out before `missing` is moved away.
        FirstStep s = of(!missing.empty() ? Kind::Fetch : waiting ? Kind::Reconcile : Kind::Nothing, label);
        s.access = a;
        s.missing = std::move(missing);
        return s;
    }
    if (m->turn()) {
        auto s = of(Kind::Exchange, label);
        s.turn = std::move(*m);
        return s;
    }
    return of(Kind::Reset, label);
}

}  // namespace velkarond::net
