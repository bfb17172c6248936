#pragma once
// The refusal text of bytes that are not one record, as the codec words it.

#include <string>

#include "encoding/codec.hpp"
#include "interface/typed/values.hpp"

namespace velkaron_interface::test_schema {
namespace {

inline std::string not_one(const typed::Bytes& m) {
    return "not one record: " + velkaron_encoding::codec::check_record(m).error().message();
}

}  // namespace
}  // namespace velkaron_interface::test_schema
