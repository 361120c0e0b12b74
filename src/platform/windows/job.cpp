/*
 * Makes the process-wide job object on demand under a mutex and publishes its handle only once the
 * kill-on-close limit is in place, so job_handle() yields either null or a fully configured job.
 */
#include "platform/windows/job.h"

#include <mutex>

namespace brisvane::platform::win32 {

namespace {

std::mutex job_mutex;
HANDLE job = nullptr;  // set once, under job_mutex; read without it afterwards

}  // namespace

std::optional<JobFailure> ensure_job() {
  std::lock_guard lock(job_mutex);
  if (job != nullptr) {
    return std::nullopt;
  }
  HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
  if (made == nullptr) {
    return JobFailure{false, ::GetLastError()};
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD code = ::GetLastError();
    ::CloseHandle(made);
    return JobFailure{true, code};
  }
  job = made;
  return std::nullopt;
}

HANDLE job_handle() {
  std::lock_guard lock(job_mutex);
  return job;
}

}  // namespace brisvane::platform::win32
