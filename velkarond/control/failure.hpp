#pragma once
// The error an answering routine gives: a message with the causes added on
// the way up, and whether it is one of the two errors a client acts on
// (more recovery words wanted, or whom a contact is for).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkarond/hub/error.hpp"

namespace velkarond::control {

struct Failure {
    enum class Kind : std::uint8_t { Plain, NeedsWords, NeedsFor };
    Kind kind = Kind::Plain;
    std::string message;
    std::vector<std::string> causes;  // the nearest first

    Failure() = default;
    explicit Failure(std::string m, Kind k = Kind::Plain) : kind(k), message(std::move(m)) {}
    // A hub error carries its whole text in its message.
    static Failure of(const Error& e) { return Failure(e.message()); }

    // The message, then each cause, joined by ": ".
    std::string full() const {
        std::string out = message;
        for (const auto& c : causes) out += ": " + c;
        return out;
    }
};

// "missing argument " and the field's name: a required argument absent.
inline Failure missing_argument(std::string_view field) {
    return Failure("missing argument " + std::string(field));
}

}  // namespace velkarond::control
