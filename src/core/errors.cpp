/*
 * Names exceptions and renders them as text, with a stack trace for the project's own errors. An
 * Error stores raw return addresses when it is made, and error_trace turns them into readable
 * frames only when the text is wanted. Each function builds on the one before: kind, then message,
 * then frames, then the same for the exception being handled.
 */
#include "core/errors.h"

#include <boost/stacktrace.hpp>

#include <new>
#include <sstream>
#include <system_error>

namespace brisvane {

namespace {

constexpr std::size_t MAX_FRAMES = 32;

std::vector<std::uintptr_t> capture_frames() {
  // Skip this function and the Error constructor.
  boost::stacktrace::stacktrace trace(2, MAX_FRAMES);
  std::vector<std::uintptr_t> frames;
  frames.reserve(trace.size());
  for (const auto& frame : trace) {
    frames.push_back(reinterpret_cast<std::uintptr_t>(frame.address()));
  }
  return frames;
}

}  // namespace

Error::Error(const std::string& message) : std::runtime_error(message), frames_(capture_frames()) {}

std::string error_kind(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Error*>(&e)) {
    return std::string(own->kind());
  }
  // Derived types match as well, so a std::filesystem::filesystem_error is also "OSError".
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
    return "OSError";
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return "MemoryError";
  }
  return "Error";
}

std::string error_text(const std::exception& e) {
  return error_kind(e) + ": " + e.what();
}

std::string error_trace(const std::exception& e) {
  std::ostringstream out;
  out << error_text(e);
  // Exceptions of other types carry no addresses, so their trace is the text alone.
  if (const auto* own = dynamic_cast<const Error*>(&e)) {
    int index = 0;
    for (std::uintptr_t address : own->frames()) {
      // The address was captured from a frame; it goes back to the type it came from.
      boost::stacktrace::frame frame(
          reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
      out << "\n  " << index++ << "# " << frame;
    }
  }
  return out.str();
}

std::string current_error_trace() {
  // A bare throw with no active exception would call std::terminate, so this check must come
  // first.
  if (!std::current_exception()) {
    return "Error: нет обрабатываемой ошибки";
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return error_trace(e);
  } catch (...) {
    return "Error: неизвестная ошибка";
  }
}

}  // namespace brisvane
