#pragma once
// A value or an error: the return type of every fallible operation.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kd/assert.hpp"

namespace kd {

/// Wraps an error value so that `Result` can be built from it unambiguously.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

/// Either a value of T or an error of E.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Err<E2> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    KD_ASSERT(ok(), "called value() on an error result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    KD_ASSERT(ok(), "called value() on an error result");
    return std::get<0>(v_);
  }
  T&& value() && {
    KD_ASSERT(ok(), "called value() on an error result");
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    KD_ASSERT(!ok(), "called error() on a value result");
    return std::get<1>(v_);
  }
  const E& error() const& {
    KD_ASSERT(!ok(), "called error() on a value result");
    return std::get<1>(v_);
  }
  E&& error() && {
    KD_ASSERT(!ok(), "called error() on a value result");
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

/// The value type of operations that return nothing on success.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class E>
using Status = Result<Unit, E>;

}  // namespace kd
