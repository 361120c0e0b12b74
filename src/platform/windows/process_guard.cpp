#include "platform/process_guard.h"

#include "platform/windows/job.h"
#include "platform/windows/win32.h"

#include <windows.h>

#include <atomic>

namespace brisvane::platform {

namespace {

std::atomic<bool> enabled{false};

}  // namespace

std::optional<GuardFailure> enable_guard() {
  if (enabled.load()) {
    return std::nullopt;
  }
  if (const auto failure = win32::ensure_job()) {
    return GuardFailure{failure->configuring ? GuardFailure::Step::Configure : GuardFailure::Step::Create,
                        static_cast<int>(failure->code)};
  }
  enabled.store(true);
  return std::nullopt;
}

bool guard_enabled() {
  return enabled.load();
}

std::optional<GuardFailure> adopt_process(ProcessId pid) {
  HANDLE job = win32::job_handle();
  if (!enabled.load() || job == nullptr) {
    return GuardFailure{GuardFailure::Step::Assign, 0};
  }
  const win32::Handle process(
      ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    return GuardFailure{GuardFailure::Step::Open, static_cast<int>(::GetLastError())};
  }
  // A process that has exited (its object kept by a handle somewhere) is
  // gone as far as adopting goes.
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) {
    return GuardFailure{GuardFailure::Step::Open, ERROR_INVALID_PARAMETER};
  }
  // A scoped child is born in the job (start_process); it is adopted already.
  BOOL inside = FALSE;
  if (::IsProcessInJob(process.get(), job, &inside) && inside) {
    return std::nullopt;
  }
  if (!::AssignProcessToJobObject(job, process.get())) {
    return GuardFailure{GuardFailure::Step::Assign, static_cast<int>(::GetLastError())};
  }
  return std::nullopt;
}

}  // namespace brisvane::platform
