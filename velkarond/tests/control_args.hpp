#pragma once
// Tables of request messages whose required arguments are missing, each
// with the refusal it gets, for the argument tests of the handlers.

#include <string>
#include <vector>

#include "interface/typed/values.hpp"

namespace {

namespace control_args {

struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
    std::string reply;
};

inline std::string missing(const char* field) { return std::string("missing argument ") + field; }

inline velkaron_interface::typed::Reference named(const char* text) {
    return velkaron_interface::typed::Reference::text(text);
}

}  // namespace control_args

}  // namespace
