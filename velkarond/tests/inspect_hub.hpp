#pragma once
// A running hub with inspection turned on, whose views are asked as a
// control client asks them: each reply read back through the schema's reader.

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "interface/typed/message.hpp"
#include "velkarond/inspect/handlers.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

namespace table = velkaron_interface::table;
namespace typed = velkaron_interface::typed;
using Bytes = std::vector<std::uint8_t>;

// The reply a request gets with the token, as a client reads it, or the refusal's text.
template <class Reply, class Args>
std::expected<Reply, std::string> inspect_ask(velkaron_platform::runtime::Runtime& runtime,
                                              const std::shared_ptr<velkarond::daemon::Daemon>& hub,
                                              const std::optional<typed::SecretReference>& token,
                                              std::string_view name, Args args) {
    args.token = token;
    auto answer = runtime.handle().block_on(velkarond::control::typed::Handler<Args>::answer(std::move(args), hub));
    if (!answer) return std::unexpected(answer.error().message);
    auto read = typed::read_reply_into<Reply>(name, *answer);
    if (!read) {
        if (auto* f = std::get_if<typed::Failed>(&read.error())) return std::unexpected("failed " + f->message);
        return std::unexpected(std::string("unreadable"));
    }
    return std::move(*read);
}

inline typed::Reference id_ref(std::span<const std::uint8_t> id) {
    return typed::Reference::id(Bytes(id.begin(), id.end()));
}

class InspectHub : public StoreHub {
  protected:
    void SetUp() override {
        StoreHub::SetUp();
        if (HasFatalFailure()) return;
        auto granted = hub->inspection.grant(5);
        ASSERT_TRUE(granted);
        token = typed::SecretReference::id(granted->token.bytes());
    }

    template <class Reply, class Args>
    std::expected<Reply, std::string> ask(std::string_view name, Args args) {
        return inspect_ask<Reply>(runtime, hub, token, name, std::move(args));
    }

    std::optional<typed::SecretReference> token;
};

}  // namespace
