/*
 * Answers and changes on/off settings that live as nodes in the account space's state. Reading and
 * writing both go through the same lookup of a key's nodes, so a write touches exactly the nodes a
 * later read consults. A change is built as ops while the core is held, written and pushed once it
 * is let go, and then read back from the state. Without an open account space a read says on,
 * while a write fails.
 */
#include "velkarond/store/settings.hpp"

#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::settings {

namespace {

using velkaron_encoding::value::Int;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::state::Node;
using velkaron_space::state::State;

constexpr std::uint64_t setting_kind = velkaron_space::account::kind::SETTING;

// The live setting nodes of the key under the root, in the state's order.
// Nodes named "setting" by other code count as well: only field 1 names
// the key.
std::vector<const Node*> nodes_of(const State& account, std::string_view key) {
    std::vector<const Node*> out;
    for (const Node* node : account.children(velkaron_space::state::ROOT)) {
        if (node->deleted || !node->kind.is(setting_kind)) continue;
        // A node whose field 1 is missing or holds no text is passed over, so it can neither turn
        // the key off nor receive its ops.
        const Value* named = node->field(1);
        const std::string* text = named ? named->as_text() : nullptr;
        if (text && *text == key) out.push_back(node);
    }
    return out;
}

bool account_on(const core::Core& core, std::string_view key) {
    const core::Holder* holder = core.account();
    if (!holder || !holder->space) return true;
    return on(holder->space->state(), key);
}

}  // namespace

bool on(const State& account, std::string_view key) {
    for (const Node* node : nodes_of(account, key)) {
        for (const auto& value : node->values(2)) {
            // An empty value, a value that is no integer, or an integer such as 2 does not count
            // as off; only the integer 0 does.
            if (!value.value) continue;
            const Int* number = value.value->as_int();
            if (number && *number == Int::from_unsigned(0)) return false;
        }
    }
    return true;
}

std::vector<SpaceOp> set_ops(const State& account, std::string_view key, bool value) {
    const Value wanted(Int::from_unsigned(value ? 1 : 0));
    std::vector<SpaceOp> ops;
    // Every node of the key gets the value, because one left at 0 would keep the key off: with
    // nodes holding 0 and 1, turning on writes 1 to both.
    for (const Node* node : nodes_of(account, key)) ops.push_back(SpaceOp::set(node->id, 2, wanted));
    if (ops.empty()) {
        ops.push_back(SpaceOp::create(NodeKind::uint(setting_kind), velkaron_space::state::ROOT, key,
                                      Record().with(1, key).with(2, std::uint64_t{value ? 1u : 0u})));
    }
    return ops;
}

std::expected<bool, Error> read_markers(daemon::Daemon& hub, std::optional<bool> value) {
    if (value) {
        core::Id account{};
        std::vector<SpaceOp> ops;
        {
            // The handle from hub.core() ends with this block, before write_and_push runs; the ops
            // and the account id are therefore gathered into variables outside it.
            auto c = hub.core();
            const core::Holder* holder = c->account();
            if (!holder) return std::unexpected(Error("the account space is not here yet"));
            if (!holder->space) return std::unexpected(Error("the account space is not open yet"));
            ops = set_ops(holder->space->state(), read_markers_key, *value);
            account = holder->id;
        }
        if (auto written = hub.write_and_push(account, std::move(ops)); !written) {
            return std::unexpected(written.error());
        }
    }
    // With no value given this is the only step.
    return account_on(*hub.core(), read_markers_key);
}

bool read_markers_on(const core::Core& core) { return account_on(core, read_markers_key); }

}  // namespace velkarond::settings
