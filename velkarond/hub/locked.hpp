#pragma once
// A held lock with the value behind it: the one holder every table behind
// its own mutex hands out, so the value is reached only while it is held.

#include <mutex>

namespace velkarond::daemon {

template <class T>
class Locked {
  public:
    Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

  private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
};

}  // namespace velkarond::daemon
