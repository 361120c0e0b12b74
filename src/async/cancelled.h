#pragma once
// Cancellation as its own outcome. A stop asked for by the caller (a task
// group cancelling its children, a user pressing stop) is neither a success
// nor a failure: nothing reports it, and it travels to the one who asked.

#include <exception>

namespace brisvane::async {

// Thrown where work ends because it was cancelled.
class Cancelled : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "отменено"; }
};

// True for Cancelled and for Asio's operation_aborted, the form in which a
// cancelled socket or timer operation ends.
[[nodiscard]] bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace brisvane::async
