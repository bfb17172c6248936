// Argument records, part A: each written as its request and read back equal.
#include "interface/tests/schema_fill.hpp"

namespace {

using namespace velkaron_interface::table::tests;

TEST(SchemaRecordsArgumentsA, ReadBackEqualThroughTheirRequests) {
    each(ArgumentTypesA{}, [](auto* t) { argument_round_trip(t); });
}

}  // namespace
