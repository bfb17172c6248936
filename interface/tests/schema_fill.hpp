#pragma once
// Round trips of whole records: every member filled with a value of its own, written and
// read back; and an empty record refused on its lowest required field. One function per
// record type, kept out of line, so that a test over many types stays cheap to compile.

#include <gtest/gtest.h>

#include <string>

#include "interface/tests/schema_types.hpp"
#include "interface/typed/message.hpp"
#include "interface/typed/secrets.hpp"
#include "interface/typed/walk.hpp"

namespace velkaron_interface::table::tests {
namespace {

using typed::Bytes;

// Distinct values: every member takes the next number of one counter. Records that hold
// records of their own type are filled two levels down, then left empty.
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
    void fill(typed::SecretText& s) { s = typed::SecretText("secret words " + std::to_string(next_++)); }
    template <std::size_t N>
    void fill(typed::Secret<N>& s) {
        for (std::size_t i = 0; i < N; ++i) s[i] = static_cast<std::uint8_t>(next_ + i);
        ++next_;
    }
    void fill(typed::SecretReference& r) {
        const auto n = next_++;
        const std::uint8_t id[32] = {static_cast<std::uint8_t>(n)};
        r = n & 1 ? typed::SecretReference::id(id) : typed::SecretReference::text("ab" + std::to_string(n));
    }
    template <class T>
    void fill(std::optional<T>& o) {
        fill(o.emplace());
    }
    template <class R>
    void fill(typed::Box<R>& b) {
        if (depth_ < 2) fill(b.emplace());
    }
    template <class R>
    void fill(typed::EpochItem<R>& e) {
        fill(e.record);
    }
    template <class T>
    void fill(std::vector<T>& v) {
        if constexpr (typed::TypedRecord<T>) {
            if (depth_ >= 2) return;
        }
        v.resize(2);
        for (auto& x : v) fill(x);
    }
    template <class R>
        requires typed::TypedRecord<R>
    void fill(R& r) {
        ++depth_;
        R::pair_members(r, r, [&](const typed::Row&, auto& m, auto&) { fill(m); });
        --depth_;
    }

  private:
    std::uint64_t next_ = 1;
    int depth_ = 0;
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

// A nested record alone: filled reads back equal; empty misses its lowest required field.
template <class R>
[[gnu::noinline]] void nested_round_trip(R*) {
    SCOPED_TRACE(std::string(R::DESCRIPTOR.label));
    const R r = filled<R>();
    Bytes out;
    typed::Wire<R>::encode_into(r, out);
    typed::Cursor c(out);
    R back{};
    auto read = typed::Wire<R>::read(c, 0, typed::At::named("x"), back);
    ASSERT_TRUE(read.has_value()) << read.error().what();
    EXPECT_TRUE(back == r);

    const Bytes empty{0x05};
    typed::Cursor e(empty);
    R none{};
    auto refused = typed::Wire<R>::read(e, 0, typed::At::named("x"), none);
    if (auto name = lowest_required<R>()) {
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().what(), "x." + std::string(*name) + " is missing");
    } else {
        EXPECT_TRUE(refused.has_value());
    }
}

// An argument record through its own request: every member filled, and none.
template <class A>
[[gnu::noinline]] void argument_round_trip(A*) {
    EXPECT_FALSE(lowest_required<A>().has_value());
    for (const A& a : {filled<A>(), A{}}) {
        auto message = typed::Ask<A>::encode(a);
        ASSERT_TRUE(message.has_value()) << typed::Ask<A>::entry().name;
        auto back = typed::Ask<A>::read_request(*message);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_TRUE(*back == a) << typed::Ask<A>::entry().name;
    }
}

// A reply as a reply message: filled reads back equal; empty misses its lowest required field.
template <class R>
[[gnu::noinline]] void reply_round_trip(R*) {
    const R r = filled<R>();
    const Bytes message = typed::reply_body("answer", r);
    auto back = typed::read_reply_into<R>("answer", message);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == r);

    const Bytes none = typed::reply_body("answer", Done{});
    auto refused = typed::read_reply_into<R>("answer", none);
    if (auto name = lowest_required<R>()) {
        ASSERT_FALSE(refused.has_value());
        const auto* unreadable = std::get_if<typed::Unreadable>(&refused.error());
        ASSERT_NE(unreadable, nullptr);
        EXPECT_EQ(unreadable->text, "answer." + std::string(*name) + " is missing");
    } else {
        EXPECT_TRUE(refused.has_value());
    }
}

}  // namespace
}  // namespace velkaron_interface::table::tests
