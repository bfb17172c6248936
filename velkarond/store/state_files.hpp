#pragma once
// Writing the JSON state files beside a held space's entries: compact,
// members in their fixed order, maps and sets in ascending order of their
// texts. A write that fails is logged; the record in memory stays as changed
// and the next change writes the whole file again.

#include <string>

#include "platform/file_ops.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/side_files.hpp"

namespace velkarond::core {

std::string arrivals_json(const Arrivals& arrivals);
std::string kept_yes_json(const KeptYes& kept);
std::string epochs_json(const Epochs& epochs);

// Each writes the holder's record to its file, logging a failure.
void write_arrivals(velkaron_platform::file_ops::FileOps& ops, const Holder& holder);
void write_kept_yes(velkaron_platform::file_ops::FileOps& ops, const Holder& holder);
void write_epochs(velkaron_platform::file_ops::FileOps& ops, const Holder& holder);

}  // namespace velkarond::core
