#pragma once
// Counts the exceptions raised in this program, thrown or rethrown (each
// level a coroutine passes one on to is a raise of its own).

#include <cstdint>

namespace velkaron_platform::tests::raises {

std::uint64_t count();

}  // namespace velkaron_platform::tests::raises
