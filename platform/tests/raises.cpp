// Every raise of an exception, a throw or a rethrow, goes through the
// unwinder's _Unwind_RaiseException; this program's own definition counts
// it and hands it on to the real one.

#include "platform/tests/raises.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<std::uint64_t> raised{0};

}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* e) {
    using Raise = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
    static const Raise next = reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    if (!next) std::abort();
    raised.fetch_add(1, std::memory_order_relaxed);
    return next(e);
}

namespace velkaron_platform::tests::raises {

std::uint64_t count() { return raised.load(std::memory_order_relaxed); }

}  // namespace velkaron_platform::tests::raises
