// Nested records, part A: each written and read back equal, and refused when empty.
#include "interface/tests/schema_fill.hpp"

namespace {

using namespace velkaron_interface::table::tests;

TEST(SchemaRecordsNestedA, ReadBackEqualAndEmptyMissesTheLowestRequired) {
    each(NestedTypesA{}, [](auto* t) { nested_round_trip(t); });
}

}  // namespace
