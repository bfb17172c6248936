#pragma once
// The handler of "speedtest": choosing another of the person's devices in
// session and running the speed test to it.

#include <expected>

#include <asio/awaitable.hpp>

#include "interface/table/inspection.hpp"
#include "velkarond/control/handler.hpp"

namespace velkarond::control {

asio::awaitable<std::expected<velkaron_interface::table::SpeedtestReply, Failure>> speedtest(
    std::shared_ptr<daemon::Daemon> hub, std::optional<velkaron_interface::typed::Reference> device);

}  // namespace velkarond::control

namespace velkarond::control::typed {

template <>
struct Handler<velkaron_interface::table::SpeedtestArgs> {
    static Answer answer(velkaron_interface::table::SpeedtestArgs, const Hub&);
};

}  // namespace velkarond::control::typed
