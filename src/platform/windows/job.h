#pragma once
// The one kill-on-close job object of the process, shared by the guard and
// by the start of scoped children. Internal to src/platform/windows/.

#include <windows.h>

#include <optional>

namespace brisvane::platform::win32 {

struct JobFailure {
  bool configuring = false;  // false: CreateJobObjectW failed
  DWORD code = 0;
};

// The job, made on the first call: no security attributes, no name, all
// limits zero but JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. Only this process
// holds its handle, which is never closed: the system closes it when the
// process ends, however it ends, and so ends every process in the job.
// A failure is answered again on later calls, which try anew.
[[nodiscard]] std::optional<JobFailure> ensure_job();
// The job's handle; null until ensure_job() has succeeded.
[[nodiscard]] HANDLE job_handle();

}  // namespace brisvane::platform::win32
