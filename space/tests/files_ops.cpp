#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "space/files.hpp"

namespace {

namespace files = velkaron_space::files;
using files::BlobRef;
using files::Content;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::SpaceOpBody;
using velkaron_space::state::ROOT;

constexpr std::uint64_t MTIME_LIMIT = std::uint64_t{1} << 60;

Record fields_of(const velkaron_space::entry::SpaceOp& op) {
    return op.get_if<SpaceOpBody::Create>()->fields;
}

TEST(FilesContent, ReadsValues) {
    const BlobRef ref{{1}, {2}, 10, 1};
    struct Case {
        const char* name;
        Value value;
        std::optional<Content> content;
    };
    const std::vector<Case> cases = {
        {"bytes", Value(std::vector<std::uint8_t>{1, 2}), Content::inline_bytes({1, 2})},
        {"empty bytes", Value(std::vector<std::uint8_t>{}), Content::inline_bytes({})},
        {"a blob reference", Value(ref.to_record()), Content::blob(ref)},
        {"a record that is no reference", Value(Record().with(1, 1u)), std::nullopt},
        {"text", Value("x"), std::nullopt},
        {"an integer", Value(3u), std::nullopt},
        {"a list", Value::list({}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Content::from_value(c.value), c.content);
        if (c.content) {
            EXPECT_EQ(c.content->to_value(), c.value);
        }
    }
}

TEST(FilesOps, FieldsAsWritten) {
    const Content c = Content::inline_bytes({7});
    EXPECT_EQ(fields_of(files::create_file(ROOT, "f", c, 0644, std::nullopt)),
              Record().with(1, Value(std::vector<std::uint8_t>{7})).with(2, 0644u));
    EXPECT_EQ(fields_of(files::create_file(ROOT, "f", c, 0644, 5)),
              Record().with(1, Value(std::vector<std::uint8_t>{7})).with(2, 0644u).with(3, 5u));
    EXPECT_FALSE(fields_of(files::create_file(ROOT, "f", c, 0, MTIME_LIMIT)).contains(3));
    EXPECT_EQ(fields_of(files::create_link(ROOT, "l", "t")), Record().with(1, "t"));
    EXPECT_TRUE(fields_of(files::create_folder(ROOT, "d")).empty());

    const auto clear = files::set_mtime({1}, MTIME_LIMIT);
    const auto* set = clear.get_if<SpaceOpBody::Set>();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->field, 3u);
    EXPECT_FALSE(set->value);
    EXPECT_EQ(files::set_mtime({1}, MTIME_LIMIT - 1).get_if<SpaceOpBody::Set>()->value,
              Value(MTIME_LIMIT - 1));

    const files::Kinds shared = files::Kinds::of_space(velkaron_space::entry::NodeKind::uint(3));
    EXPECT_EQ(shared.create_file(ROOT, "f", c, 0, std::nullopt).get_if<SpaceOpBody::Create>()->kind,
              velkaron_space::entry::NodeKind::uint(6));
    EXPECT_EQ(files::Kinds::of_space(velkaron_space::entry::NodeKind::named({1})), shared);
    EXPECT_EQ(files::created_node({9}, 2), velkaron_space::entry::derived_id({9}, 2));
}

}  // namespace
