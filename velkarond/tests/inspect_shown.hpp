#pragma once
// What the inspection tests ask of a shown form.

#include "interface/table/inspection.hpp"

namespace {

// Whether "deep" stands anywhere in the shown form.
inline bool has_deep(const velkaron_interface::table::InspectValue& v) {
    if (v.t == "deep") return true;
    if (v.fields)
        for (const auto& f : *v.fields)
            if (has_deep(f.v)) return true;
    if (v.items)
        for (const auto& i : *v.items)
            if (has_deep(i)) return true;
    return v.inner && has_deep(*v.inner);
}

}  // namespace
