#pragma once
// The command line of velkarond: five options, matched whole and exactly;
// a value is always the next argument.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velkarond/hub/error.hpp"

namespace velkarond {

struct Options {
    enum class Mode { Run, Store, Clear };

    std::optional<std::string> listen;  // --listen; absent again when it ends the line
    std::optional<std::string> name;    // --name, the same way
    bool no_discovery = false;
    Mode mode = Mode::Run;  // the last of --store and --clear wins

    friend bool operator==(const Options&, const Options&) = default;
};

// Reads the arguments after the program's name. The first word that is not
// an option is refused with "<word> is not an option of velkarond"; so is
// any argument that is not UTF-8 text.
std::expected<Options, Error> read_options(std::span<const std::string_view> args);

}  // namespace velkarond
