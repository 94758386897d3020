// An optional value kept behind one pointer: for a member of a record that is held many times
// at once and is rarely present, so an absent one costs a pointer rather than the value's size.
// It reads like std::optional and copies its value, as a member of a copied record should.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace kestrom::core {

template <typename T>
class OptionalApart {
 public:
  OptionalApart() = default;
  OptionalApart(std::nullopt_t) {}  // NOLINT: as std::optional
  OptionalApart(T value) : held_(std::make_unique<T>(std::move(value))) {}  // NOLINT: as above
  OptionalApart(std::optional<T> value) {                                   // NOLINT: as above
    if (value) held_ = std::make_unique<T>(std::move(*value));
  }
  OptionalApart(const OptionalApart& other)
      : held_(other.held_ ? std::make_unique<T>(*other.held_) : nullptr) {}
  OptionalApart(OptionalApart&&) noexcept = default;
  OptionalApart& operator=(const OptionalApart& other) {
    if (this != &other) held_ = other.held_ ? std::make_unique<T>(*other.held_) : nullptr;
    return *this;
  }
  OptionalApart& operator=(OptionalApart&&) noexcept = default;
  ~OptionalApart() = default;

  bool has_value() const { return held_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *held_; }
  T& operator*() { return *held_; }
  const T* operator->() const { return held_.get(); }
  T* operator->() { return held_.get(); }
  T value_or(T fallback) const { return held_ ? *held_ : std::move(fallback); }
  // A copy as a std::optional, for the records that keep one.
  std::optional<T> optional_copy() const { return held_ ? std::optional<T>(*held_) : std::nullopt; }
  void reset() { held_.reset(); }

  friend bool operator==(const OptionalApart& a, const OptionalApart& b) {
    if (!a.held_ || !b.held_) return a.held_ == b.held_;
    return *a.held_ == *b.held_;
  }

 private:
  std::unique_ptr<T> held_;
};

}  // namespace kestrom::core
