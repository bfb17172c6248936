#pragma once
// Client paging: a paged request asked page after page, the pages joined into one reply,
// unless the caller asked for one page (gave `after` or `limit`). The driver that sends the
// messages calls `next` and `took` in turn until either says the exchange is complete.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "encoding/error.hpp"
#include "interface/typed/message.hpp"
#include "interface/typed/paging.hpp"

namespace velkaron_interface::client {

using typed::Bytes;
using typed::Failed;
using typed::Request;
using Error = std::variant<typed::Unencodable, typed::Unreadable>;

class Paging {
  public:
    virtual ~Paging() = default;
    virtual const Request& request() const = 0;
    // The next request message, or none when there is nothing more to ask.
    virtual std::expected<std::optional<Bytes>, Error> next() = 0;
    // Takes one reply; true when it made progress and the exchange goes on.
    virtual std::expected<bool, Error> took(std::span<const std::uint8_t> reply) = 0;
};

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional_vector : std::false_type {};
template <class T>
struct is_optional_vector<std::optional<std::vector<T>>> : std::true_type {};

// Appends a page's list to the joined one; true when it added an item.
template <class M>
bool join(M& mine, M& theirs) {
    if constexpr (is_vector<M>::value) {
        return typed::extend_with(mine, std::move(theirs));
    } else if constexpr (is_optional_vector<M>::value) {
        if (!theirs) return false;
        if (!mine) mine.emplace();
        return typed::extend_with(*mine, std::move(*theirs));
    } else {
        return false;
    }
}

}  // namespace detail

// A pager over an argument record with `after` and `limit` and a reply with `more` and `next`.
template <typed::TypedRecord A, typed::TypedRecord R>
class Pages final : public Paging {
  public:
    Pages(const Request& entry, A args)
        : entry_(entry),
          args_(std::move(args)),
          pinned_(args_.after.has_value() || args_.limit.has_value()) {}

    const Request& request() const override { return entry_; }

    std::expected<std::optional<Bytes>, Error> next() override {
        if (failure_) return std::nullopt;
        if (!reply_) return message(args_);
        if (pinned_) return std::nullopt;
        if (!reply_->more || !reply_->next) return std::nullopt;
        A asked = args_;
        asked.after = *reply_->next;
        auto m = message(asked);
        if (m) args_ = std::move(asked);
        return m;
    }

    std::expected<bool, Error> took(std::span<const std::uint8_t> bytes) override {
        auto page = typed::read_reply_into<R>(entry_.name, bytes);
        if (!page) {
            if (auto* u = std::get_if<typed::Unreadable>(&page.error())) return std::unexpected(*u);
            failure_ = std::get<Failed>(std::move(page.error()));
            return false;
        }
        if (!reply_) {
            reply_ = std::move(*page);
            return true;
        }
        bool added = false;
        R::pair_members(*reply_, *page, [&](const typed::Row& row, auto& mine, auto& theirs) {
            if (takes_part(row)) added = detail::join(mine, theirs) || added;
        });
        reply_->more = page->more;
        reply_->next = page->next;
        return added;
    }

    // The joined reply, or the refusal of a page.
    std::expected<R, Failed> done() && {
        if (failure_) return std::unexpected(std::move(*failure_));
        if (!reply_) velkaron_encoding::error::broken_invariant("a reply was read");
        if (!pinned_) {
            reply_->more = false;
            reply_->next.reset();
        }
        return std::move(*reply_);
    }

    const A& args() const { return args_; }
    bool pinned() const { return pinned_; }

  private:
    bool takes_part(const typed::Row& row) const {
        if (entry_.paging == typed::PagingMode::Keyed) return row.name == entry_.list;
        return row.kind.tag == typed::Tag::List || row.kind.tag == typed::Tag::Records;
    }
    std::expected<std::optional<Bytes>, Error> message(const A& args) const {
        auto m = typed::request_message(entry_, args);
        if (!m) return std::unexpected(std::move(m.error()));
        return std::optional<Bytes>(std::move(*m));
    }

    const Request& entry_;
    A args_;
    bool pinned_;
    std::optional<R> reply_;
    std::optional<Failed> failure_;
};

}  // namespace velkaron_interface::client
