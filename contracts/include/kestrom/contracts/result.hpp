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

// Carries either a value or an error out of a function, so a failure is returned rather than
// thrown. A function returns a plain value or an Unexpected, and both convert implicitly to its
// Result. The caller tests has_value() before reading either side, or chains combinators, which
// pass the value or the error on to the next function. Each combinator forwards to one function in
// detail, shared by the general Result and the void form. The two macros at the end do the test
// and the early return in place.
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

// Deduction takes the argument by value, so Unexpected(r.error()) stores an error object of its
// own, never a reference into r.
template <typename E>
Unexpected(E) -> Unexpected<E>;

// Decay turns a string literal into a pointer: unexpected("late") is an Unexpected<const char*>,
// which a Result<T, std::string> accepts through its converting constructor.
template <typename E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <typename T, typename E>
class Result;

namespace detail {
// Reaching for the wrong alternative is a programming error; stop loudly rather than read garbage.
[[noreturn]] inline void result_misuse() { std::abort(); }

// Matches only a plain Result, so callers strip const and references from the type first.
template <typename R>
struct is_result : std::false_type {};
template <typename T, typename E>
struct is_result<Result<T, E>> : std::true_type {};

// The value as `f`'s argument list: nothing for Result<void, E>.
template <typename R, typename F>
constexpr decltype(auto) result_call_with_value(R&& r, F&& f) {
  // A void value_type has no object to pass, so f is called with no arguments.
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return std::forward<F>(f)();
  } else {
    // Forwarding r keeps its value category: an rvalue Result hands f an rvalue it may move from,
    // an lvalue one hands it a reference.
    return std::forward<F>(f)(*std::forward<R>(r));
  }
}

template <typename R, typename F>
constexpr auto result_and_then(R&& r, F&& f) {
  using Out =
      std::remove_cvref_t<decltype(result_call_with_value(std::forward<R>(r), std::forward<F>(f)))>;
  static_assert(is_result<Out>::value, "and_then: the function must return a Result");
  static_assert(
      std::is_same_v<typename Out::error_type, typename std::remove_cvref_t<R>::error_type>,
      "and_then: the function's Result must keep the error type");
  // The error is wrapped anew because Out may hold another value type than R; f is not called on
  // this path.
  if (!r.has_value()) return Out(Unexpected(std::forward<R>(r).error()));
  return result_call_with_value(std::forward<R>(r), std::forward<F>(f));
}

// U drops references, so an f that returns a reference yields a Result with its own copy. An f
// that itself returns a Result gives a nested Result; and_then is the one that keeps it flat.
template <typename R, typename F>
constexpr auto result_transform(R&& r, F&& f) {
  using E = typename std::remove_cvref_t<R>::error_type;
  using U =
      std::remove_cvref_t<decltype(result_call_with_value(std::forward<R>(r), std::forward<F>(f)))>;
  using Out = Result<U, E>;
  if (!r.has_value()) return Out(Unexpected(std::forward<R>(r).error()));
  // A void f is run for its effect, and success is then reported by an empty Result.
  if constexpr (std::is_void_v<U>) {
    result_call_with_value(std::forward<R>(r), std::forward<F>(f));
    return Out();
  } else {
    return Out(result_call_with_value(std::forward<R>(r), std::forward<F>(f)));
  }
}

template <typename R, typename F>
constexpr auto result_or_else(R&& r, F&& f) {
  using Out = std::remove_cvref_t<decltype(std::forward<F>(f)(std::forward<R>(r).error()))>;
  static_assert(is_result<Out>::value, "or_else: the function must return a Result");
  static_assert(
      std::is_same_v<typename Out::value_type, typename std::remove_cvref_t<R>::value_type>,
      "or_else: the function's Result must keep the value type");
  // Success skips f, but the value still has to be rebuilt as Out, since f may return a Result
  // with another error type.
  if (r.has_value()) {
    if constexpr (std::is_void_v<typename Out::value_type>) {
      return Out();
    } else {
      return Out(*std::forward<R>(r));
    }
  }
  return std::forward<F>(f)(std::forward<R>(r).error());
}

template <typename R, typename F>
constexpr auto result_transform_error(R&& r, F&& f) {
  using T = typename std::remove_cvref_t<R>::value_type;
  using G = std::remove_cvref_t<decltype(std::forward<F>(f)(std::forward<R>(r).error()))>;
  using Out = Result<T, G>;
  // Only the error passes through f. A Result<int, int> holding error 4, with an f that returns
  // std::to_string of it, becomes a Result<int, std::string> holding "4".
  if (!r.has_value()) return Out(Unexpected(std::forward<F>(f)(std::forward<R>(r).error())));
  if constexpr (std::is_void_v<T>) {
    return Out();
  } else {
    return Out(*std::forward<R>(r));
  }
}
}  // namespace detail

// The std::expected combinators, written once for both forms of Result. `f` takes the value (or
// the error) and returns:
//   and_then: a Result with the same error type;  transform: a plain value (or void);
//   or_else: a Result with the same value type;   transform_error: a plain error.
template <typename Derived>
class ResultCombinators {
 public:
  template <typename F>
  constexpr auto and_then(F&& f) & {
    return detail::result_and_then(self(), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto and_then(F&& f) const& {
    return detail::result_and_then(self(), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto and_then(F&& f) && {
    // Inside an && method *this is still an lvalue, so self() gives an lvalue reference; std::move
    // restores the rvalue and lets the value or error be moved instead of copied.
    return detail::result_and_then(std::move(self()), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto transform(F&& f) & {
    return detail::result_transform(self(), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto transform(F&& f) const& {
    return detail::result_transform(self(), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto transform(F&& f) && {
    return detail::result_transform(std::move(self()), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto or_else(F&& f) & {
    return detail::result_or_else(self(), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto or_else(F&& f) const& {
    return detail::result_or_else(self(), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto or_else(F&& f) && {
    return detail::result_or_else(std::move(self()), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto transform_error(F&& f) & {
    return detail::result_transform_error(self(), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto transform_error(F&& f) const& {
    return detail::result_transform_error(self(), std::forward<F>(f));
  }
  template <typename F>
  constexpr auto transform_error(F&& f) && {
    return detail::result_transform_error(std::move(self()), std::forward<F>(f));
  }

 private:
  // The cast holds only because each Result form derives from ResultCombinators of itself; a class
  // passing some other type as Derived would make it undefined.
  constexpr Derived& self() & { return static_cast<Derived&>(*this); }
  constexpr const Derived& self() const& { return static_cast<const Derived&>(*this); }
};

template <typename T, typename E>
class [[nodiscard]] Result : public ResultCombinators<Result<T, E>> {
 public:
  using value_type = T;
  using error_type = E;

  // A default-constructed Result is a success holding T's default value, not an error.
  constexpr Result() requires std::is_default_constructible_v<T>
      : storage_(std::in_place_index<0>) {}

  // Left implicit so that a function can write "return value;". Result itself is excluded so that
  // copies and moves go to their own constructors instead of this template.
  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>) constexpr Result(U&& value)
      : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

  // G may differ from E as long as E can be built from it, which is what lets an error pass
  // between Results with different value types.
  template <typename G>
  requires std::is_constructible_v<E, const G&>
  constexpr Result(const Unexpected<G>& u) : storage_(std::in_place_index<1>, u.error()) {}

  template <typename G>
  requires std::is_constructible_v<E, G&&>
  constexpr Result(Unexpected<G>&& u) : storage_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return storage_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Precondition: has_value(). The check is not an assert, so it also aborts in builds with
  // NDEBUG. The returned reference points into this Result and lives no longer than it does.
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

  // Checked like value(), whereas dereferencing a std::expected without a value is undefined
  // behaviour.
  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }

  // The fallback is converted to T only on failure, but the caller's argument expression is
  // evaluated either way.
  template <typename U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::get<0>(std::move(storage_))
                       : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Index 0 is success and index 1 failure. Access goes by index rather than by type, so T and E
  // may be the same, as in Result<std::string, std::string>.
  std::variant<T, E> storage_;
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> : public ResultCombinators<Result<void, E>> {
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
  // There is nothing to return, so this only enforces success: calling it on a failure aborts.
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
  // Empty means success, the reverse of the usual reading of an optional, hence the negation in
  // has_value().
  std::optional<E> error_;
};

}  // namespace kestrom

// Propagate a failure in one line. Each returns the failed Result's error from the enclosing
// function, converted to that function's Result by the usual Unexpected conversion:
//   KESTROM_TRY(step());                 // a step whose value is not needed
//   KESTROM_TRY_ASSIGN(auto rows, read());  // declares (or assigns) the value on success
// The argument is evaluated once. Converting an error to another layer's type is the caller's
// job, with `.transform_error(...)` on the argument.
#define KESTROM_TRY_CONCAT_INNER(a, b) a##b
// The extra level is needed because ## does not expand its operands: here __LINE__ first becomes a
// number such as 40, and the inner macro then forms kestrom_try_result_40.
#define KESTROM_TRY_CONCAT(a, b) KESTROM_TRY_CONCAT_INNER(a, b)
#define KESTROM_TRY_TEMP KESTROM_TRY_CONCAT(kestrom_try_result_, __LINE__)

// The do/while makes the macro one statement, usable as the body of an unbraced if, and keeps the
// fixed variable name in its own scope. The value is never touched, so Result<void, E> works too.
// If the argument names an existing Result, its error is moved out on failure.
#define KESTROM_TRY(expr)                                                  \
  do {                                                                     \
    auto&& kestrom_try_result = (expr);                                    \
    if (!kestrom_try_result.has_value())                                   \
      return ::kestrom::unexpected(std::move(kestrom_try_result).error()); \
  } while (false)

// Expands to several statements without a block, because a variable declared in lhs must outlive
// the macro; it therefore cannot be the body of an unbraced if. The temporary shares the caller's
// scope, so two uses on the same source line would clash. A comma outside parentheses, as in
// std::map<int, int> m, splits the macro's arguments.
#define KESTROM_TRY_ASSIGN(lhs, expr)                                  \
  auto&& KESTROM_TRY_TEMP = (expr);                                    \
  if (!KESTROM_TRY_TEMP.has_value())                                   \
    return ::kestrom::unexpected(std::move(KESTROM_TRY_TEMP).error()); \
  lhs = std::move(KESTROM_TRY_TEMP).value()
