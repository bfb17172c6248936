// Nested records, part B: each written and read back equal, and refused when empty.
#include "interface/tests/schema_fill.hpp"

namespace {

using namespace velkaron_interface::table::tests;

TEST(SchemaRecordsNestedB, ReadBackEqualAndEmptyMissesTheLowestRequired) {
    each(NestedTypesB{}, [](auto* t) { nested_round_trip(t); });
}

}  // namespace
