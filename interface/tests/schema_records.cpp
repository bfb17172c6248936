// Every record type of the declared areas, filled with distinct values, is written and read
// back equal: nested records alone, argument records as requests, replies as replies. An
// empty record is refused with its lowest required field missing.
#include <gtest/gtest.h>

#include <string>

#include "interface/tests/schema_types.hpp"
#include "interface/typed/message.hpp"
#include "interface/typed/walk.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
using namespace velkaron_interface::table::tests;
using typed::Bytes;

// Distinct values: every member takes the next number of one counter.
class Filler {
  public:
    void fill(std::string& s) { s = "t" + std::to_string(next_++); }
    void fill(std::uint64_t& u) { u = next_++; }
    void fill(bool& b) { b = (next_++ & 1) != 0; }
    void fill(Bytes& b) { b = {static_cast<std::uint8_t>(next_++), 0, 0xff}; }
    template <std::size_t N>
    void fill(std::array<std::uint8_t, N>& a) {
        a.fill(static_cast<std::uint8_t>(next_++));
        a[0] = 0;
    }
    void fill(typed::Reference& r) {
        const auto n = next_++;
        r = n & 1 ? typed::Reference::id({static_cast<std::uint8_t>(n), 1})
                  : typed::Reference::text("r" + std::to_string(n));
    }
    void fill(typed::Kind& k) {
        const auto n = next_++;
        k = n & 1 ? typed::Kind{n} : typed::Kind{Bytes{static_cast<std::uint8_t>(n)}};
    }
    void fill(typed::Scalar& s) {
        const auto n = next_++;
        s = n & 1 ? typed::Scalar{-static_cast<std::int64_t>(n)}
                  : typed::Scalar{"v" + std::to_string(n)};
    }
    template <class T>
    void fill(std::optional<T>& o) {
        fill(o.emplace());
    }
    template <class T>
    void fill(std::vector<T>& v) {
        v.resize(2);
        for (auto& x : v) fill(x);
    }
    template <class R>
        requires typed::TypedRecord<R>
    void fill(R& r) {
        R::pair_members(r, r, [&](const typed::Row&, auto& m, auto&) { fill(m); });
    }

  private:
    std::uint64_t next_ = 1;
};

template <class R>
R filled() {
    R r{};
    Filler f;
    f.fill(r);
    return r;
}

// The lowest required field's name, or nothing when every field may be absent.
template <class R>
std::optional<std::string_view> lowest_required() {
    for (std::size_t i = 0; i < R::ROW_COUNT; ++i)
        if (R::PRESENCE[i] == typed::Presence::Required) return R::FIELDS[i].name;
    return std::nullopt;
}

TEST(SchemaRecords, NestedRecordsReadBackEqual) {
    each(NestedTypes{}, []<class R>(R*) {
        SCOPED_TRACE(std::string(R::DESCRIPTOR.label));
        const R r = filled<R>();
        Bytes out;
        typed::Wire<R>::encode_into(r, out);
        typed::Cursor c(out);
        R back{};
        auto read = typed::Wire<R>::read(c, 0, typed::At::named("x"), back);
        ASSERT_TRUE(read.has_value()) << read.error().what();
        EXPECT_TRUE(back == r);
    });
}

TEST(SchemaRecords, AnEmptyNestedRecordMissesItsLowestRequiredField) {
    each(NestedTypes{}, []<class R>(R*) {
        SCOPED_TRACE(std::string(R::DESCRIPTOR.label));
        Bytes out;
        typed::Wire<Done>::encode_into(Done{}, out);
        typed::Cursor c(out);
        R back{};
        auto read = typed::Wire<R>::read(c, 0, typed::At::named("x"), back);
        if (auto name = lowest_required<R>()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().what(), "x." + std::string(*name) + " is missing");
        } else {
            EXPECT_TRUE(read.has_value());
        }
    });
}

TEST(SchemaRecords, ArgumentRecordsReadBackEqual) {
    each(ArgumentTypes{}, []<class A>(A*) {
        static constexpr auto entry =
            typed::make_request(1, "ask", typed::Paging{}, A::FIELDS, {});
        for (const A& a : {filled<A>(), A{}}) {
            auto message = typed::request_message(entry, a);
            ASSERT_TRUE(message.has_value());
            auto back = typed::read_args<A>(entry, *message);
            ASSERT_TRUE(back.has_value()) << back.error().text();
            EXPECT_TRUE(*back == a);
        }
    });
}

TEST(SchemaRecords, ArgumentFieldsAreAllOptional) {
    each(ArgumentTypes{}, []<class A>(A*) { EXPECT_FALSE(lowest_required<A>().has_value()); });
}

TEST(SchemaRecords, RepliesReadBackEqual) {
    each(ReplyTypes{}, []<class R>(R*) {
        const R r = filled<R>();
        const Bytes message = typed::reply_body("answer", r);
        auto back = typed::read_reply_into<R>("answer", message);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == r);
    });
}

TEST(SchemaRecords, AnEmptyReplyMissesItsLowestRequiredField) {
    each(ReplyTypes{}, []<class R>(R*) {
        const Bytes message = typed::reply_body("answer", Done{});
        auto back = typed::read_reply_into<R>("answer", message);
        if (auto name = lowest_required<R>()) {
            ASSERT_FALSE(back.has_value());
            const auto* unreadable = std::get_if<typed::Unreadable>(&back.error());
            ASSERT_NE(unreadable, nullptr);
            EXPECT_EQ(unreadable->text, "answer." + std::string(*name) + " is missing");
        } else {
            EXPECT_TRUE(back.has_value());
        }
    });
}

}  // namespace
