// Makers keyed by a target kind, which start-up fills and tests may change:
// a lookup copies the maker out under the lock, so the maker runs outside it.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace server {

template <class Maker>
class kind_table {
 public:
  explicit kind_table(std::map<std::int32_t, Maker> makers) : makers_(std::move(makers)) {}
  // The kind's maker, empty when it has none.
  Maker find(std::int32_t kind) const {
    std::lock_guard g(lock_);
    auto it = makers_.find(kind);
    return it == makers_.end() ? Maker() : it->second;
  }
  // Adds or replaces the kind's maker.
  void set(std::int32_t kind, Maker make) {
    std::lock_guard g(lock_);
    makers_[kind] = std::move(make);
  }

 private:
  mutable std::mutex lock_;
  std::map<std::int32_t, Maker> makers_;
};

}  // namespace server
