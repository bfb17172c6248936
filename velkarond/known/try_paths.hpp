#pragma once
// Rendezvous's try at the remembered paths: one UDP connect per device and
// path address, 3 s each, all at once; every outcome goes back.

#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/known/surroundings.hpp"

namespace velkarond::known {

struct PathTry {
    Theirs device;
    SocketAddr addr;
};

struct PathTried {
    Theirs device;
    SocketAddr addr;
    std::expected<daemon::SessionRef, LinkError> outcome;
};

asio::awaitable<std::vector<PathTried>> try_paths(Surroundings& hub, std::vector<PathTry> tries);

}  // namespace velkarond::known
