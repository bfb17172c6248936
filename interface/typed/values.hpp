#pragma once
// Value types of control fields beside the plain ones: references, node kinds, scalars, the
// box through which a record holds another of its own type, and epoch items.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velkaron_interface::typed {

using Bytes = std::vector<std::uint8_t>;

// A thing named in a request: an id as bytes, or text the user typed (a name or an id in hex).
struct Reference {
    std::variant<Bytes, std::string> v;

    static Reference id(Bytes b) { return {std::move(b)}; }
    static Reference text(std::string t) { return {std::move(t)}; }
    bool is_id() const { return v.index() == 0; }

    // The text form kept by the answering side: an id becomes NUL followed by the id in
    // lowercase hex; a text stays as it is.
    std::string held() const;

    bool operator==(const Reference&) const = default;
};

// A node kind: a number, or bytes of any length.
struct Kind {
    std::variant<std::uint64_t, Bytes> v;
    bool operator==(const Kind&) const = default;
};

// A field value: a signed integer, or text.
struct Scalar {
    std::variant<std::int64_t, std::string> v;
    bool operator==(const Scalar&) const = default;
};

// An optional record held behind a pointer, so a record can hold one of its own type.
// Copies are deep; empty means absent.
template <class R>
class Box {
  public:
    Box() = default;
    Box(R r) : p_(std::make_unique<R>(std::move(r))) {}
    Box(const Box& o) : p_(o.p_ ? std::make_unique<R>(*o.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<R>(*o.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;

    bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    R& operator*() { return *p_; }
    const R& operator*() const { return *p_; }
    R* operator->() { return p_.get(); }
    const R* operator->() const { return p_.get(); }
    R& emplace() {
        p_ = std::make_unique<R>();
        return *p_;
    }
    void reset() { p_.reset(); }

    bool operator==(const Box& o) const {
        if (!p_ || !o.p_) return !p_ && !o.p_;
        return *p_ == *o.p_;
    }

  private:
    std::unique_ptr<R> p_;
};

// An item of a view's epoch list: the record, and a count gathered while the view is built
// that no row of the record can carry. An item whose count is set cannot be written.
template <class R>
struct EpochItem {
    R record{};
    std::optional<std::uint64_t> pending;
    bool operator==(const EpochItem&) const = default;
};

}  // namespace velkaron_interface::typed
