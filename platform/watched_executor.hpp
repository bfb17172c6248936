#pragma once
// An executor that runs each function through the loop thread's watch, so
// the runtime sees a thread that has been inside one step of a task too
// long. Every task's strand runs on one; off the loop threads it costs a
// load of a null pointer.

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>
#include <type_traits>
#include <utility>

#include "platform/loop_watch.hpp"

namespace velkaron_platform::runtime::detail {

template <class Inner>
class Watched {
  public:
    explicit Watched(Inner inner) : inner_(std::move(inner)) {}

    template <class F>
    void execute(F&& f) const {
        asio::execution::execute(inner_, Step<std::decay_t<F>>{std::forward<F>(f)});
    }

    template <class Property>
    auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
        -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const
        -> Watched<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return Watched<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p));
    }

    template <class Property>
    auto prefer(const Property& p) const
        -> Watched<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return Watched<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p));
    }

    friend bool operator==(const Watched& a, const Watched& b) noexcept { return a.inner_ == b.inner_; }
    friend bool operator!=(const Watched& a, const Watched& b) noexcept { return !(a == b); }

  private:
    template <class F>
    struct Step {
        F f;
        void operator()() {
            struct Scope {
                Scope() { handler_begins(); }
                ~Scope() { handler_ends(); }
            } scope;
            f();
        }
    };

    Inner inner_;
};

using LoopExecutor = Watched<asio::io_context::executor_type>;
using TaskStrand = asio::strand<LoopExecutor>;

}  // namespace velkaron_platform::runtime::detail
