/*
 * Words a path by recursing through the parent pointers to the root and appending one step on the
 * way back, so each parent must still be alive when the text is made.
 */
#include "interface/typed/at.hpp"

namespace velkaron_interface::typed {

void At::write(std::string& out) const {
    switch (form_) {
        case Form::Named:
            out += name_;
            return;
        case Form::Member:
            parent_->write(out);
            out += '.';
            out += name_;
            return;
        case Form::Item:
            parent_->write(out);
            out += '[';
            out += std::to_string(position_);
            out += ']';
            return;
    }
}

std::string At::text() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace velkaron_interface::typed
