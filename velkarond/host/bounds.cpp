/*
 * Gives the whole process one shared set of limits, built on the first call.
 */
#include "velkarond/host/bounds.hpp"

namespace velkarond::host {

UnprovenBounds& unproven_bounds() {
    static UnprovenBounds bounds;
    return bounds;
}

}  // namespace velkarond::host
