#pragma once
// Result<T, E>: a value or the error that kept it from being made. Expected
// failures (a server error, a file that does not parse, a port in use)
// travel as values, never as exceptions. Plain values: copy and move freely,
// use from any thread.
//
// Test with Ok() (or in a boolean context); Value() and the dereference
// operators require Ok(), Err() requires !Ok(). The error type defaults to
// Failure, one line for the operator.
#include <string>
#include <utility>
#include <variant>

namespace zandrel {

// A failure told in one line ("listen tcp 1.2.3.4:80: address in use").
struct Failure {
  std::string message;
  const std::string& Text() const { return message; }
};

template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  T& Value() & { return std::get<0>(state_); }
  const T& Value() const& { return std::get<0>(state_); }
  T&& Value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T&& operator*() && { return std::move(*this).Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }

  const E& Err() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool Ok() const { return !failed_; }
  explicit operator bool() const { return Ok(); }
  const E& Err() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace zandrel
