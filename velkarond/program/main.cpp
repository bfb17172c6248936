// The entry of velkarond.

#include <string_view>
#include <vector>

#include "platform/allocator.hpp"
#include "velkarond/hub/program.hpp"

// Tunes the allocator before the first allocation made here, then passes on the arguments without
// the program's name.
int main(int argc, char** argv) {
    velkaron_platform::allocator::tune();
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return velkarond::program_main(args);
}
