// The value in force of something that readers share and a writer
// replaces whole: readers take the snapshot and keep it as long as they
// like; a write never changes what a reader holds. The lock covers only
// the pointer's copy, never building or storing a new value, so a reader
// waits at most for another pointer copy.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qz::gateway {

template <typename T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(next);
    }
    // The old value, if this held its last reference, is freed out here.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace qz::gateway
