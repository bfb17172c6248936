/*
 * Turns a SyncError into text by visiting its variant, with message for readers and debug for
 * telling the kinds apart. Neither visitor has a catch-all overload, so a new alternative in the
 * variant does not compile until both handle it.
 */
#include "sync/error.hpp"

namespace velkaron_sync::error {

// The view points at the fixed text itself, not into this object, so it stays valid after the
// error is gone.
std::string_view SyncError::text() const {
    if (auto* m = get_if<Malformed>()) return m->text;
    if (auto* b = get_if<Bundle>()) return b->text;
    return {};
}

std::string SyncError::message() const {
    struct Visit {
        std::string operator()(const Decode& e) const { return "sync message: " + e.cause.message(); }
        std::string operator()(const Schema& e) const { return "sync message: " + e.cause.message(); }
        std::string operator()(const UnknownOp& e) const {
            return "unknown sync op " + std::to_string(e.op);
        }
        std::string operator()(const Malformed& e) const {
            return "malformed exchange: " + std::string(e.text);
        }
        std::string operator()(const Bundle& e) const { return "bundle: " + std::string(e.text); }
        // Shares its prefix with Bundle, as Schema does with Decode above; use is or debug to tell
        // such pairs apart.
        std::string operator()(const Crypto& e) const { return "bundle: " + e.cause.message(); }
    };
    return std::visit(Visit{}, v_);
}

std::string SyncError::debug() const {
    struct Visit {
        std::string operator()(const Decode& e) const { return "Decode(" + e.cause.debug() + ")"; }
        std::string operator()(const Schema& e) const { return "Schema(" + e.cause.debug() + ")"; }
        std::string operator()(const UnknownOp& e) const {
            return "UnknownOp(" + std::to_string(e.op) + ")";
        }
        std::string operator()(const Malformed& e) const {
            return "Malformed(" + std::string(e.text) + ")";
        }
        std::string operator()(const Bundle& e) const { return "Bundle(" + std::string(e.text) + ")"; }
        std::string operator()(const Crypto& e) const { return "Crypto(" + e.cause.debug() + ")"; }
    };
    return std::visit(Visit{}, v_);
}

std::ostream& operator<<(std::ostream& out, const SyncError& e) {
    return out << e.message();
}

}  // namespace velkaron_sync::error
