#include "velkarond/files/committing.hpp"

namespace velkarond::fs::commit {

std::mutex COMMITTING;

}  // namespace velkarond::fs::commit

namespace velkarond::cleanup {

std::shared_mutex NAMING;

}  // namespace velkarond::cleanup
