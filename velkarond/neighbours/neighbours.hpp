#pragma once
// The small, changing set of contacts' devices this device keeps sessions
// with, chosen again on every pass of the paths task. A neighbour is kept
// 20 to 40 minutes, then rests 10; one that cannot be reached within a
// minute rests for a time that doubles with each failure.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "velkarond/neighbours/choose.hpp"

namespace velkarond::known {
class Surroundings;
struct Theirs;
}  // namespace velkarond::known

namespace velkarond::neighbours {

inline constexpr Duration dial_given = std::chrono::seconds(60);
inline constexpr Duration rest_after_keep = std::chrono::seconds(600);

struct Neighbour {
    Key32 link{};
    std::optional<Mono> dialling;
    Mono keep_until{};
};

struct Rest {
    Mono until{};
    std::uint32_t failures = 0;
};

class Neighbours {
  public:
    Neighbours() = default;
    Neighbours(const Neighbours&) = delete;
    Neighbours& operator=(const Neighbours&) = delete;

    bool is(const Key32& device);
    std::set<Key32> devices();
    std::set<Key32> statics();
    // The hub began dialling a chosen device.
    void dialling(const Key32& device, Mono now);

    std::mutex chosen_mutex;
    std::map<Key32, Neighbour> chosen;
    std::mutex rests_mutex;
    std::map<Key32, Rest> rests;
};

// The hub's neighbours, none chosen.
std::shared_ptr<Neighbours> make_neighbours();

// One pass over the trusted devices; `random` gives the seed and the keep
// times (the system's random source unless a test fixes it).
struct Random {
    std::function<Key32()> seed;
    std::function<std::uint16_t()> u16;
    static Random system();
};
void tick(Neighbours& n, known::Surroundings& hub, const std::vector<known::Theirs>& trusted,
          const Random& random = Random::system());

}  // namespace velkarond::neighbours
