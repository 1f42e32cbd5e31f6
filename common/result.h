// The one way an expected failure comes back in both programs: a value or
// an error, never both. Shaped like C++23's std::expected so that code reads
// the same, but usable from C++20 and by clang 14 (the fuzzing and lint
// compiler), whose libstdc++ <expected> is not available.
//
//   Result<Config> load(...);             // Config or Error
//   Result<void> save(...);                // success or Error
//   if (!r) return Fail(r.error());        // pass a failure on
//   return Fail(ErrorKind::invalid, "name is required");
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace qz {

// What went wrong, in terms the caller can act on. Each layer maps kinds to
// its own answers (an HTTP status, a rejected page promise, an exit code).
enum class ErrorKind {
  invalid,      // the input is refused; message names the field
  not_found,    // the thing named does not exist
  conflict,     // it exists already, or the state does not allow it
  unavailable,  // a peer, file or resource could not be reached or used
  upstream,     // a peer we called failed or answered with an error
  internal,     // a fault of ours or of the system
};

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;
};

// Holds the error of a failed Result until it converts to one.
template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure(E) -> Failure<E>;

inline Failure<Error> Fail(ErrorKind kind, std::string message) {
  return Failure<Error>{Error{kind, std::move(message)}};
}
template <typename E>
Failure<E> Fail(E error) {
  return Failure<E>{std::move(error)};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <typename F>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E& error() {
    assert(!has_value());
    return std::get<1>(state_);
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F>
  Result(Failure<F> failure) : error_(E(std::move(failure.error))), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const E& error() const {
    assert(failed_);
    return error_;
  }

 private:
  E error_{};
  bool failed_ = false;
};

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace qz
