#pragma once
// How long a release download may take; tests shrink these.

#include <chrono>

namespace velkaron_update::http {

struct Limits {
    // To establish a connection.
    std::chrono::milliseconds connect{30'000};
    // For the whole transfer, body included.
    std::chrono::milliseconds total{300'000};
};

}  // namespace velkaron_update::http
