// Looking requests and fields up in the schema's tables allocates nothing: the tables are
// constants read in place. Counted through the program's allocation functions, so this file
// is a test program of its own.
#include <gtest/gtest.h>

#include "bench/alloc_count.hpp"
#include "encoding/value.hpp"
#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "interface/typed/lookup.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
namespace count = velkaron_bench::alloc_count;
using velkaron_encoding::value::Record;

TEST(InterfaceAllocation, LookupsAllocateNothing) {
    const std::vector<typed::Bytes> messages{
        Record().with(0, 35u).with(1, "ana").with(2, "hello").encode(),
        Record().with(0, 32u).with(1, typed::Bytes(32, 1)).encode(),
        Record().with(0, 208u).with(3, typed::Bytes(16, 2)).encode(),
    };
    const auto start = count::now();
    std::size_t found = 0;
    for (const auto& m : messages) {
        auto e = request_of(REQUESTS, m);
        found += e.has_value();
    }
    found += by_name(REQUESTS, "inspect-node") == &INSPECT_NODE;
    found += by_number(REQUESTS, 165) != nullptr;
    found += by_name(REQUESTS, "no-such-request") == nullptr;
    found += program(PROGRAM, "--store") == &PROGRAM_STORE;
    found += field_by_number(StatusReply::FIELDS, 36) != nullptr;
    found += typed::row_of(InspectSpaceReply::FIELDS, 32).has_value();
    const auto used = count::since(start);
    EXPECT_EQ(found, 9u);
    EXPECT_EQ(used.calls, 0u);
}

}  // namespace
