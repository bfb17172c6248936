// A node's registers and each register's values: after any run of entering, erasing, copying
// and moving, a register reads as the list of values it was given, and a node's registers as
// the map of field numbers to those lists, whether a register holds its one value in place or
// several in an array, and across the change from one form to the other.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "space/state.hpp"

namespace velkaron_space::testing {
namespace {

using state::FieldValue;
using state::Register;
using state::Registers;
using velkaron_encoding::value::Value;

// A value that owns heap bytes (a long text), so that a value moved or copied wrongly shows.
FieldValue register_value(std::uint32_t n) {
    FieldValue v;
    if (n % 5 != 0) v.value = Value("a text long enough to be held apart, number " + std::to_string(n));
    v.entry[0] = static_cast<std::uint8_t>(n);
    v.entry[31] = static_cast<std::uint8_t>(n >> 8);
    v.op = n;
    return v;
}

void expect_reads_as(const Register& reg, const std::vector<FieldValue>& model, const std::string& what) {
    ASSERT_EQ(reg.size(), model.size()) << what;
    ASSERT_EQ(reg.empty(), model.empty()) << what;
    ASSERT_EQ(reg.end() - reg.begin(), static_cast<std::ptrdiff_t>(model.size())) << what;
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(reg[i], model[i]) << what << ", value " << i;
    const std::span<const FieldValue> span = reg;
    ASSERT_TRUE(std::ranges::equal(span, model)) << what;
}

TEST(StateRegisters, ARegisterReadsAsTheValuesItWasGivenAfterAnyRunOfChanges) {
    std::mt19937 random(7);
    for (int run = 0; run < 200; ++run) {
        Register reg;
        std::vector<FieldValue> model;
        std::uint32_t next = 1;
        for (int step = 0; step < 40; ++step) {
            const std::string what = "run " + std::to_string(run) + ", step " + std::to_string(step);
            switch (random() % 7) {
                case 0:
                case 1:
                case 2: {
                    const FieldValue v = register_value(next++);
                    reg.push_back(v);
                    model.push_back(v);
                    break;
                }
                case 3: {
                    // A range from the middle to the end, as a set that replaces others does.
                    const std::size_t from = model.empty() ? 0 : random() % (model.size() + 1);
                    const auto at = reg.erase(reg.begin() + from, reg.end());
                    model.erase(model.begin() + static_cast<std::ptrdiff_t>(from), model.end());
                    ASSERT_EQ(at, reg.end()) << what;
                    break;
                }
                case 4: {
                    const std::uint32_t odd = random() % 2;
                    const std::size_t gone = reg.erase_if([&](const FieldValue& v) { return v.op % 2 == odd; });
                    const std::size_t model_gone = std::erase_if(model, [&](const FieldValue& v) { return v.op % 2 == odd; });
                    ASSERT_EQ(gone, model_gone) << what;
                    break;
                }
                case 5: {
                    const Register copy = reg;
                    expect_reads_as(copy, model, what + ", a copy");
                    ASSERT_EQ(copy, reg) << what;
                    Register assigned{register_value(900), register_value(901), register_value(902)};
                    assigned = copy;
                    expect_reads_as(assigned, model, what + ", copied over three");
                    Register moved = std::move(assigned);
                    expect_reads_as(moved, model, what + ", moved");
                    EXPECT_TRUE(assigned.empty()) << what;  // NOLINT: read after move on purpose
                    reg = std::move(moved);
                    break;
                }
                case 6: {
                    std::ranges::stable_sort(reg, [](const FieldValue& a, const FieldValue& b) { return a.op > b.op; });
                    std::ranges::stable_sort(model, [](const FieldValue& a, const FieldValue& b) { return a.op > b.op; });
                    break;
                }
            }
            expect_reads_as(reg, model, what);
        }
        reg.clear();
        expect_reads_as(reg, {}, "cleared");
    }
}

// Registers that differ only in how they hold their values compare equal; a value more, less
// or other makes them differ.
TEST(StateRegisters, RegistersCompareByTheirValuesAlone) {
    Register grown{register_value(1), register_value(2)};
    grown.erase(grown.begin() + 1, grown.end());
    EXPECT_EQ(grown, Register{register_value(1)});
    EXPECT_NE(grown, Register{});
    EXPECT_NE(grown, (Register{register_value(1), register_value(2)}));
    EXPECT_NE(grown, Register{register_value(3)});
    grown.push_back(register_value(2));
    EXPECT_EQ(grown, (Register{register_value(1), register_value(2)}));
}

void expect_registers_read_as(const Registers& regs, const std::map<std::uint64_t, std::vector<FieldValue>>& model,
                              const std::string& what) {
    ASSERT_EQ(regs.size(), model.size()) << what;
    auto it = regs.begin();
    for (const auto& [field, values] : model) {
        ASSERT_EQ(it->first, field) << what;
        expect_reads_as(it->second, values, what + ", field " + std::to_string(field));
        ASSERT_EQ(regs.find(field), it) << what;
        ASSERT_TRUE(regs.contains(field)) << what;
        ++it;
    }
    ASSERT_EQ(it, regs.end()) << what;
}

TEST(StateRegisters, ANodesRegistersReadAsTheFieldsEnteredInAnyOrder) {
    std::mt19937 random(11);
    // Small field numbers meet often; the largest a record holds is among them.
    const std::vector<std::uint64_t> fields{0, 1, 2, 3, 5, 15, 40, (std::uint64_t{1} << 60) - 1};
    for (int run = 0; run < 200; ++run) {
        Registers regs;
        std::map<std::uint64_t, std::vector<FieldValue>> model;
        if (run % 3 == 0) regs.reserve(random() % 4);
        std::uint32_t next = 1;
        for (int step = 0; step < 30; ++step) {
            const std::string what = "run " + std::to_string(run) + ", step " + std::to_string(step);
            const std::uint64_t field = fields[random() % fields.size()];
            switch (random() % 5) {
                case 0:
                case 1: {
                    const FieldValue v = register_value(next++);
                    regs[field].push_back(v);
                    model[field].push_back(v);
                    break;
                }
                case 2: {
                    // Entered, and read back with nothing in it.
                    Register& reg = regs[field];
                    auto& m = model[field];
                    ASSERT_EQ(reg.size(), m.size()) << what;
                    break;
                }
                case 3:
                    ASSERT_EQ(regs.erase(field), model.erase(field)) << what;
                    break;
                case 4: {
                    const Registers copy = regs;
                    expect_registers_read_as(copy, model, what + ", a copy");
                    ASSERT_EQ(copy, regs) << what;
                    Registers moved = std::move(regs);
                    expect_registers_read_as(moved, model, what + ", moved");
                    regs = copy;
                    break;
                }
            }
            expect_registers_read_as(regs, model, what);
            ASSERT_FALSE(regs.contains(4)) << what;
            ASSERT_EQ(regs.find(4), regs.end()) << what;
        }
    }
}

// What a node reads of its registers, whichever form each register holds.
TEST(StateRegisters, ANodeReadsOneValueAndConflictsFromEitherForm) {
    state::Node n;
    n.fields[1].push_back(register_value(1));
    n.fields[2] = Register{register_value(2), register_value(3)};
    n.fields[3] = Register{register_value(5)};  // an unset
    Register shrunk{register_value(6), register_value(7)};
    shrunk.erase(shrunk.begin() + 1, shrunk.end());
    n.fields[4] = shrunk;
    ASSERT_NE(n.field(1), nullptr);
    EXPECT_EQ(*n.field(1), *register_value(1).value);
    EXPECT_EQ(n.field(2), nullptr);
    EXPECT_TRUE(n.in_conflict(2));
    EXPECT_FALSE(n.in_conflict(1));
    EXPECT_EQ(n.values(2).size(), 2u);
    EXPECT_EQ(n.field(3), nullptr);
    EXPECT_EQ(n.values(3).size(), 1u);
    ASSERT_NE(n.field(4), nullptr);
    EXPECT_EQ(*n.field(4), *register_value(6).value);
    EXPECT_TRUE(n.values(9).empty());
}

}  // namespace
}  // namespace velkaron_space::testing
