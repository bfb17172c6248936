/*
 * Collects the distinct blob references in a value tree by a depth-first walk, telling repeats
 * apart by their encoded bytes.
 */
#include "velkarond/files/refs.hpp"

namespace velkarond::cleanup {

bool BlobRefs::insert(const BlobRef& ref) {
    if (!seen_.insert(ref.encode()).second) return false;
    list_.push_back(ref);
    return true;
}

void refs_in(const velkaron_encoding::value::Value& value, BlobRefs& refs) {
    // An explicit stack: values from peers may nest deeply.
    std::vector<const velkaron_encoding::value::Value*> todo{&value};
    while (!todo.empty()) {
        const auto* v = todo.back();
        todo.pop_back();
        if (const auto* list = v->as_list()) {
            // Pushed in reverse so that the first item is popped first and references come out in
            // reading order.
            for (auto it = list->rbegin(); it != list->rend(); ++it) todo.push_back(&*it);
        } else if (const auto* record = v->as_record()) {
            // A record that reads as a reference still has its fields walked.
            if (auto ref = BlobRef::from_record(*record)) refs.insert(*ref);
            const auto fields = record->fields();
            for (auto it = fields.rbegin(); it != fields.rend(); ++it) todo.push_back(&it->second);
        }
    }
}

}  // namespace velkarond::cleanup
