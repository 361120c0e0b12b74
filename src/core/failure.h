#pragma once
// Expected failures as values. A dead node or a source that does not answer
// is the common case, not an exception: the operations at the edge of the
// network layer return an Outcome that holds either the value or a Failure
// with the stable kind name of core/errors.h and a Russian message. Callers
// that prefer exceptions turn a failure into its error class with raise().

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brisvane {

struct Failure {
  std::string kind;     // "TimeoutError", "ConnectError", ...: stable once shipped
  std::string message;  // Russian, may be empty

  // "{kind}: {message}", the form of reports and cached node errors.
  [[nodiscard]] std::string text() const;
  bool operator==(const Failure&) const = default;
};

// The failure an exception stands for: its kind name and message.
[[nodiscard]] Failure failure_of(const std::exception& error);

// Throws the error class of the failure's kind (ConnectError for
// "ConnectError", ...; Error for a kind not in core/errors.h's list), with
// the failure's message.
[[noreturn]] void raise(const Failure& failure);

template <typename T>
class Outcome {
 public:
  // An empty failure: only so that Outcome can travel through Asio's
  // completion signatures, which need a default.
  Outcome() : state_(std::in_place_index<1>) {}
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only when !ok().
  [[nodiscard]] const Failure& failure() const { return std::get<1>(state_); }

  // The value, or the failure raised as its error class.
  [[nodiscard]] T take_or_raise() && {
    if (!ok()) {
      raise(failure());
    }
    return std::get<0>(std::move(state_));
  }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace brisvane
