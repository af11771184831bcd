// Result<T, E>: the value of an operation that can fail in the ordinary way, shaped like
// C++23's std::expected (`if (!r)`, `*r`, `r->member`, `r.error()`, `unexpected(e)`).
#pragma once

#include "corvane/standard.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  template <typename G>
  Result(Unexpected<G> failure)  // NOLINT: implicit, like std::expected
      : storage_(std::in_place_index<1>, std::move(failure).error()) {}

  [[nodiscard]] bool has_value() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // std::get rather than a dereferenced std::get_if: g++ -Wnull-dereference sees the null that
  // get_if gives for the wrong alternative. Reading the wrong one ends the process either way.
  T& operator*() & noexcept { return std::get<0>(storage_); }
  const T& operator*() const& noexcept { return std::get<0>(storage_); }
  T&& operator*() && noexcept { return std::move(std::get<0>(storage_)); }
  T* operator->() noexcept { return &std::get<0>(storage_); }
  const T* operator->() const noexcept { return &std::get<0>(storage_); }

  E& error() & noexcept { return std::get<1>(storage_); }
  const E& error() const& noexcept { return std::get<1>(storage_); }
  E&& error() && noexcept { return std::move(std::get<1>(storage_)); }

 private:
  std::variant<T, E> storage_;
};

// Success that carries no value.
struct Ok {
  friend bool operator==(Ok, Ok) = default;
};

}  // namespace corvane
