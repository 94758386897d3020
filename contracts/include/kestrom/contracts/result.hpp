// kestrom::Result<T, E>: a value or an error, with the interface of C++23 std::expected.
// Failures are values in this code base; no exception crosses a named operation.
#pragma once

#include <cassert>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrom {

template <typename E>
class Unexpected {
 public:
  constexpr explicit Unexpected(const E& e) : error_(e) {}
  constexpr explicit Unexpected(E&& e) : error_(std::move(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

namespace detail {
// Reaching for the wrong alternative is a programming error; stop loudly rather than read garbage.
[[noreturn]] inline void result_misuse() { std::abort(); }
}  // namespace detail

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  constexpr Result() requires std::is_default_constructible_v<T>
      : storage_(std::in_place_index<0>) {}

  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>) constexpr Result(U&& value)
      : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <typename G>
  requires std::is_constructible_v<E, const G&>
  constexpr Result(const Unexpected<G>& u) : storage_(std::in_place_index<1>, u.error()) {}

  template <typename G>
  requires std::is_constructible_v<E, G&&>
  constexpr Result(Unexpected<G>&& u) : storage_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return storage_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& value() & {
    if (!has_value()) detail::result_misuse();
    return std::get<0>(storage_);
  }
  constexpr const T& value() const& {
    if (!has_value()) detail::result_misuse();
    return std::get<0>(storage_);
  }
  constexpr T&& value() && {
    if (!has_value()) detail::result_misuse();
    return std::get<0>(std::move(storage_));
  }

  constexpr E& error() & {
    if (has_value()) detail::result_misuse();
    return std::get<1>(storage_);
  }
  constexpr const E& error() const& {
    if (has_value()) detail::result_misuse();
    return std::get<1>(storage_);
  }
  constexpr E&& error() && {
    if (has_value()) detail::result_misuse();
    return std::get<1>(std::move(storage_));
  }

  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }

  template <typename U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> storage_;
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Result() = default;

  template <typename G>
  requires std::is_constructible_v<E, const G&>
  constexpr Result(const Unexpected<G>& u) : error_(std::in_place, u.error()) {}

  template <typename G>
  requires std::is_constructible_v<E, G&&>
  constexpr Result(Unexpected<G>&& u) : error_(std::in_place, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const {
    if (error_) detail::result_misuse();
  }
  constexpr void operator*() const { value(); }

  constexpr E& error() & {
    if (!error_) detail::result_misuse();
    return *error_;
  }
  constexpr const E& error() const& {
    if (!error_) detail::result_misuse();
    return *error_;
  }
  constexpr E&& error() && {
    if (!error_) detail::result_misuse();
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace kestrom
