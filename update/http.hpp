#pragma once
// One GET request over libcurl with the system's certificate roots, read as
// a pull reader: the transfer pauses while the piece it delivered is unread,
// and stops once it has delivered `cut` bytes.

#include <cstdint>
#include <memory>
#include <string>

#include "update/error.hpp"
#include "update/http_limits.hpp"
#include "update/reader.hpp"

namespace velkaron_update::http {

struct Request {
    std::string address;
    // Plain http, for an address on this machine only; never through a proxy.
    bool plain = false;
    // The body is cut after this many bytes.
    std::uint64_t cut = 0;
    Limits limits;
};

// Waits for the start of the body, so that a refused connection, a bad
// certificate or an error status fail here; later failures come from reads.
// Errors are the bare cause; the caller names the address.
error::Result<std::unique_ptr<source::Reader>> get(const Request& request);

}  // namespace velkaron_update::http
