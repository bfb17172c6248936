// The answering routines of the inspection views: the grant check with
// the request's token first (a refusal reads nothing), one debug line
// naming the view, then the view.

#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/inspect/views.hpp"

namespace velkarond::inspect::answers {

namespace {

// The argument type is a template parameter because each request has its own struct; only a
// `token` member is needed. A failed check is handed back unchanged and without a log line. The
// line is written before the view runs, so a request that the view itself then refuses is logged
// too.
template <class Args>
std::expected<void, std::string> pass(Hub& hub, const Args& args, std::string_view view) {
    auto checked = hub.inspection.check(args.token);
    if (!checked) return checked;
    logger("velkarond::inspect").debug("inspected: {}", view);
    return {};
}

}  // namespace

// The refusal text is moved out of the `void` result into this view's own result type, so a caller
// sees a grant refusal and a view's error in the same form.
Shown<table::InspectReply> overview(Hub& hub, const table::InspectArgs& args) {
    if (auto ok = pass(hub, args, "overview"); !ok) return std::unexpected(std::move(ok.error()));
    return inspect::overview(hub);
}

// The `inspect::` qualifier matters in these routines: the bare name would be looked up in
// `answers` first and find the routine itself instead of the view.
Shown<table::InspectIdentityReply> identity(Hub& hub, const table::InspectIdentityArgs& args) {
    if (auto ok = pass(hub, args, "identity"); !ok) return std::unexpected(std::move(ok.error()));
    return inspect::identity(hub, args);
}

Shown<table::InspectSpaceReply> space(Hub& hub, const table::InspectSpaceArgs& args) {
    if (auto ok = pass(hub, args, "space"); !ok) return std::unexpected(std::move(ok.error()));
    return inspect::space(hub, args);
}

Shown<Window<table::InspectEntriesReply>> entries(Hub& hub, const table::InspectEntriesArgs& args) {
    if (auto ok = pass(hub, args, "entries"); !ok) return std::unexpected(std::move(ok.error()));
    return inspect::entries(hub, args);
}

Shown<table::InspectEntryReply> entry(Hub& hub, const table::InspectEntryArgs& args) {
    if (auto ok = pass(hub, args, "entry"); !ok) return std::unexpected(std::move(ok.error()));
    return inspect::entry(hub, args);
}

Shown<Window<table::InspectNodesReply>> nodes(Hub& hub, const table::InspectNodesArgs& args) {
    if (auto ok = pass(hub, args, "nodes"); !ok) return std::unexpected(std::move(ok.error()));
    return inspect::nodes(hub, args);
}

Shown<table::InspectNodeReply> node(Hub& hub, const table::InspectNodeArgs& args) {
    if (auto ok = pass(hub, args, "node"); !ok) return std::unexpected(std::move(ok.error()));
    return inspect::node(hub, args);
}

}  // namespace velkarond::inspect::answers
