#pragma once
// The inspection views of what this device holds: the overview, one
// identity log, one held space with its entries and nodes. Each reads the
// core under its lock for the whole build, rendering included, and never
// waits while holding it. Refusals are whole texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "interface/table/inspection.hpp"
#include "velkarond/inspect/render.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::inspect {

namespace table = velkaron_interface::table;
using velkaron_interface::typed::Reference;
using velkarond::core::Bytes;
using velkarond::core::Core;
using velkarond::core::Holder;
using velkarond::core::Id;
using Hub = daemon::Daemon;

template <class T>
using Shown = std::expected<T, std::string>;

// The blob store the hub's stream services keep, when they have one.
velkaron_blob::store::ObjectStore* object_store(Hub& hub);

// An id argument: bytes as given, or hex text; refusals name the label.
Shown<Bytes> id_of(const std::optional<Reference>& given, std::string_view label, std::size_t length);

table::InspectSpace space_brief(const Core& core, const Holder& holder);
std::optional<std::string> label_of(const Core& core, const Id& space_id,
                                    const velkaron_space::space::Space* space);
table::Weight weigh(std::span<const std::uint8_t> sealed, const velkaron_space::space::Space* space,
                    const velkaron_space::entry::SpaceEntry* entry);

// What an operation makes or touches: its node kind, or that it is the author's reach node.
struct About {
    std::optional<velkaron_space::entry::NodeKind> kind;
    bool reach = false;
};
About op_about(const velkaron_space::space::Space& space, const velkaron_space::entry::SpaceEntry& entry,
               std::size_t index);
// An operation's shown form, with the secrets it carries into secret nodes hidden.
InspectValue render_op(const Render& render, const velkaron_space::space::Space& space,
                       const std::set<NodeId>& secret, const velkaron_space::space::SpaceOp& op,
                       const velkaron_space::entry::SpaceEntry& entry, std::uint64_t at);

table::NodeBrief node_brief(const velkaron_space::state::Node& node, const Holder& holder);

table::InspectReply overview(Hub& hub);
Shown<table::InspectIdentityReply> identity(Hub& hub, const table::InspectIdentityArgs& args);
Shown<table::InspectSpaceReply> space(Hub& hub, const table::InspectSpaceArgs& args);

// A view gathered from a window of its list: the reply, the window's first
// position and the whole list's length.
template <class R>
struct Window {
    R reply;
    std::uint64_t start = 0;
    std::uint64_t total = 0;
};
Shown<Window<table::InspectEntriesReply>> entries(Hub& hub, const table::InspectEntriesArgs& args);
Shown<table::InspectEntryReply> entry(Hub& hub, const table::InspectEntryArgs& args);
Shown<Window<table::InspectNodesReply>> nodes(Hub& hub, const table::InspectNodesArgs& args);
Shown<table::InspectNodeReply> node(Hub& hub, const table::InspectNodeArgs& args);

// A window of up to 5000 from `after`: `limit` when 1 to 5000.
inline constexpr std::uint64_t WINDOW = 5000;
struct Span {
    std::uint64_t start;
    std::uint64_t length;
};
Span window_of(std::optional<std::uint64_t> after, std::optional<std::uint64_t> limit);

// Node kinds as the control records carry them.
velkaron_interface::typed::Kind kind_of(const velkaron_space::entry::NodeKind& kind);

namespace answers {
Shown<table::InspectReply> overview(Hub& hub, const table::InspectArgs& args);
Shown<table::InspectIdentityReply> identity(Hub& hub, const table::InspectIdentityArgs& args);
Shown<table::InspectSpaceReply> space(Hub& hub, const table::InspectSpaceArgs& args);
Shown<Window<table::InspectEntriesReply>> entries(Hub& hub, const table::InspectEntriesArgs& args);
Shown<table::InspectEntryReply> entry(Hub& hub, const table::InspectEntryArgs& args);
Shown<Window<table::InspectNodesReply>> nodes(Hub& hub, const table::InspectNodesArgs& args);
Shown<table::InspectNodeReply> node(Hub& hub, const table::InspectNodeArgs& args);
}  // namespace answers

}  // namespace velkarond::inspect
