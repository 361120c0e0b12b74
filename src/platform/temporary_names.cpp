#include "platform/temporary_names.h"

#include "platform/process.h"

#include <atomic>
#include <charconv>

namespace brisvane::platform {

namespace {

constexpr std::string_view TEMPORARY_MARK = ".tmp-";

}  // namespace

std::string next_temporary_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::string(TEMPORARY_MARK) + std::to_string(current_process_id()) + "-" +
         std::to_string(counter.fetch_add(1));
}

std::optional<ProcessId> temporary_file_writer(std::string_view file_name) noexcept {
  const std::size_t mark = file_name.rfind(TEMPORARY_MARK);
  if (mark == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = file_name.substr(mark + TEMPORARY_MARK.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  ProcessId pid = 0;
  const auto [end_of_pid, parsed] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (parsed != std::errc() || end_of_pid != rest.data() + dash || pid == 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace brisvane::platform
