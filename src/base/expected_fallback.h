/*
 * Emulates std::expected on top of std::variant<T, E>, with index 0 for the value and index 1 for
 * the error, and uses a void specialisation that keeps only an optional error. unexpected<E> tags
 * an error, so construction and assignment pick the error side even when T and E are one type. The
 * kIsExpected and kIsUnexpected traits keep the value constructor and value assignment from taking
 * expected or unexpected arguments, so those reach their own overloads. Only value() checks the
 * state and throws bad_expected_access carrying the error; *, -> and error() assume it.
 */
#pragma once

// A small stand-in for std::expected and std::unexpected, used only when the
// standard library offers no <expected> to the compiler at hand (clang with
// GCC 12's library: the header is there but hidden behind a language level
// clang does not announce). error.h picks it; no other code names it, so the
// rest of the tree sees only Result<T>, Status and Fail(...).
//
// It covers what the code base does with a Result: construction from a value,
// from another Result or from Fail(...), assignment, has_value / operator
// bool, *, ->, value() (throws bad_expected_access when there is none),
// error(), value_or, emplace and equality. The names follow the standard ones
// so that both spellings read alike. Not thread-safe, like any value type.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrel::fallback {

template <typename E>
class unexpected;

template <typename T, typename E>
class expected;

// Compile-time tags for the constraints below: true only for an exact unexpected or expected
// specialisation, so callers strip references and cv-qualifiers first.
template <typename X>
inline constexpr bool kIsUnexpected = false;
template <typename E>
inline constexpr bool kIsUnexpected<unexpected<E>> = true;

template <typename X>
inline constexpr bool kIsExpected = false;
template <typename T, typename E>
inline constexpr bool kIsExpected<expected<T, E>> = true;

// The error half of an expected, wrapped so that a value and an error of the
// same type stay distinguishable at construction.
template <typename E>
class unexpected {
 public:
  // Excludes unexpected itself and in_place_t, so this template never outranks the copy or move
  // constructor; it is explicit, so a bare E never turns into an error unnoticed.
  template <typename G = E>
  requires(!std::is_same_v<std::remove_cvref_t<G>, unexpected> &&
           !std::is_same_v<std::remove_cvref_t<G>, std::in_place_t> &&
           std::is_constructible_v<E, G>) constexpr explicit unexpected(G&& error)
      : error_(std::forward<G>(error)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }
  constexpr E&& error() && noexcept { return std::move(error_); }

  // Compares only the wrapped errors, so unexpected<E> and unexpected<G> are equal when E and G
  // compare equal.
  template <typename G>
  friend constexpr bool operator==(const unexpected& x, const unexpected<G>& y) {
    return x.error() == y.error();
  }

 private:
  E error_;
};

// Deduces from a by-value parameter, so unexpected(err) with err a const Error lvalue yields
// unexpected<Error>.
template <typename E>
unexpected(E) -> unexpected<E>;

// Thrown by value() on an expected that holds an error.
template <typename E>
class bad_expected_access : public std::exception {
 public:
  // Keeps its own copy of the error, so it outlives the expected that threw; what() is fixed text,
  // and the error itself is read with error().
  explicit bad_expected_access(E error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return "bad access to expected without value"; }
  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // A default-constructed Result<T> holds a value-initialised T, not an error; this constructor is
  // unavailable when T has no default constructor.
  constexpr expected() requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;

  // From a value; the default template argument lets "return {...}" build T.
  template <typename U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           !kIsExpected<std::remove_cvref_t<U>> && !kIsUnexpected<std::remove_cvref_t<U>> &&
           std::is_constructible_v<T, U>) constexpr explicit(!std::is_convertible_v<U, T>)
      expected(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <typename G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& error)
      : state_(std::in_place_index<1>, error.error()) {}

  // The usual route for return Fail(...): the temporary unexpected's error is moved into index 1
  // rather than copied.
  template <typename G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& error)
      : state_(std::in_place_index<1>, std::move(error).error()) {}

  // From an expected of convertible value and error types.
  template <typename U, typename G>
  requires(!std::is_same_v<expected<U, G>, expected> && std::is_constructible_v<T, const U&> &&
           std::is_constructible_v<
               E, const G&>) constexpr explicit(!std::is_convertible_v<const U&, T> ||
                                                !std::is_convertible_v<const G&, E>)
      expected(const expected<U, G>& other)
      : state_(other.has_value() ? State(std::in_place_index<0>, *other)
                                 : State(std::in_place_index<1>, other.error())) {}

  // Picks the side from other.has_value() and moves that side across; for example, an
  // expected<const char*, Error> holding "x" becomes an expected<std::string, Error> holding "x".
  template <typename U, typename G>
  requires(!std::is_same_v<expected<U, G>, expected> && std::is_constructible_v<T, U> &&
           std::is_constructible_v<E, G>) constexpr explicit(!std::is_convertible_v<U, T> ||
                                                             !std::is_convertible_v<G, E>)
      expected(expected<U, G>&& other)
      : state_(other.has_value() ? State(std::in_place_index<0>, *std::move(other))
                                 : State(std::in_place_index<1>, std::move(other).error())) {}

  template <typename U = T>
  requires(!kIsExpected<std::remove_cvref_t<U>> && !kIsUnexpected<std::remove_cvref_t<U>> &&
           std::is_constructible_v<T, U> && std::is_assignable_v<T&, U>) constexpr expected&
  operator=(U&& value) {
    // Assigns into the existing T when a value is held; otherwise emplace destroys the stored
    // error and constructs T in its place.
    if (has_value()) {
      std::get<0>(state_) = std::forward<U>(value);
    } else {
      state_.template emplace<0>(std::forward<U>(value));
    }
    return *this;
  }

  // Always replaces the current content, value or error, by constructing a fresh E in index 1.
  template <typename G>
  constexpr expected& operator=(const unexpected<G>& error) {
    state_.template emplace<1>(error.error());
    return *this;
  }

  template <typename G>
  constexpr expected& operator=(unexpected<G>&& error) {
    state_.template emplace<1>(std::move(error).error());
    return *this;
  }

  // Discards whatever was held and builds T from args, returning a reference to the new value.
  template <typename... Args>
  constexpr T& emplace(Args&&... args) {
    return state_.template emplace<0>(std::forward<Args>(args)...);
  }

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // std::get_if returns null in the error state, so these accessors are only meaningful after
  // has_value() returned true.
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&state_); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&state_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&state_); }
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&state_); }
  constexpr const T&& operator*() const&& noexcept { return std::move(*std::get_if<0>(&state_)); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&state_)); }

  // Checks before dereferencing: with an error held it throws bad_expected_access with a copy of
  // the error and leaves this object unchanged.
  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr const T&& value() const&& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::move(**this);
  }
  constexpr T&& value() && {
    // The rvalue overload moves the error into the exception, since the expected is about to be
    // discarded.
    if (!has_value()) throw bad_expected_access<E>(std::move(error()));
    return std::move(**this);
  }

  // Precondition: an error is held; with a value held, get_if yields null.
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&state_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&state_); }
  constexpr const E&& error() const&& noexcept { return std::move(*std::get_if<1>(&state_)); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }

  // Returns a copy of the value, or fallback converted by static_cast, so explicit conversions to
  // T are accepted too.
  template <typename U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  template <typename T2, typename E2>
  requires(!std::is_void_v<T2>) friend constexpr bool operator==(const expected& x,
                                                                 const expected<T2, E2>& y) {
    // Values are compared only when both sides hold one, and errors only when both sides hold one;
    // a value against an error is false without comparing anything.
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }

  // Comparison with a bare value is false whenever an error is held; for example, a Result<int>
  // holding an error never equals 0.
  template <typename T2>
  requires(!kIsExpected<T2> && !kIsUnexpected<T2>) friend constexpr bool operator==(
      const expected& x, const T2& value) {
    return x.has_value() && *x == value;
  }

  template <typename E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& error) {
    return !x.has_value() && x.error() == error.error();
  }

 private:
  // Index 0 holds the value, index 1 the error, so T and E may be one type.
  using State = std::variant<T, E>;
  // Its active index is the only state: has_value() reads index() == 0.
  State state_;
};

// An outcome with no value: empty on success, the error otherwise.
template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // Defaulted with an empty error_, so a default Status means success, which Ok() relies on when
  // it returns {}.
  constexpr expected() noexcept = default;
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;

  template <typename G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& error)
      : error_(error.error()) {}

  template <typename G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& error)
      : error_(std::move(error).error()) {}

  // G must differ from E so this does not collide with the copy constructor; a successful other
  // leaves error_ empty.
  template <typename G>
  requires(!std::is_same_v<G, E> && std::is_constructible_v<E, const G&>) constexpr explicit(
      !std::is_convertible_v<const G&, E>) expected(const expected<void, G>& other) {
    if (!other.has_value()) error_.emplace(other.error());
  }

  template <typename G>
  constexpr expected& operator=(const unexpected<G>& error) {
    error_.emplace(error.error());
    return *this;
  }

  template <typename G>
  constexpr expected& operator=(unexpected<G>&& error) {
    error_.emplace(std::move(error).error());
    return *this;
  }

  // Turns any error state back into success.
  constexpr void emplace() noexcept { error_.reset(); }

  // Success is the absence of an error, so has_value() just inverts error_.has_value().
  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}

  constexpr void value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  constexpr void value() && {
    if (!has_value()) throw bad_expected_access<E>(std::move(error()));
  }

  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E& error() & noexcept { return *error_; }
  constexpr const E&& error() const&& noexcept { return std::move(*error_); }
  constexpr E&& error() && noexcept { return std::move(*error_); }

  template <typename E2>
  friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() || x.error() == y.error();
  }

  template <typename E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& error) {
    return !x.has_value() && x.error() == error.error();
  }

 private:
  std::optional<E> error_;
};

}  // namespace ostrel::fallback
