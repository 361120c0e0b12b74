#include "platform/processes.h"

#include "platform/windows/process_tree.h"
#include "platform/windows/win32.h"

#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brisvane::platform {

namespace fs = std::filesystem;
using win32::Handle;

namespace {

// When the process was made; no value when it cannot be opened.
std::optional<ULONGLONG> creation_time(ProcessId pid) {
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!process || !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  // The two halves join into one 64-bit tick count, so that times compare as plain integers.
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// ProcessCommandLineInformation (Windows 8.1 on): a UNICODE_STRING and the
// text after it, asked for with the limited right alone, which a process
// of another user or with administrator rights grants.
std::optional<std::wstring> asked_command_line(ProcessId pid) {
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    return std::nullopt;
  }
  constexpr auto COMMAND_LINE = static_cast<PROCESSINFOCLASS>(60);
  std::vector<unsigned char> buffer(sizeof(UNICODE_STRING) + 1024);
  for (int tries = 0; tries < 4; ++tries) {
    ULONG needed = 0;
    const NTSTATUS status = ::NtQueryInformationProcess(process.get(), COMMAND_LINE, buffer.data(),
                                                        static_cast<ULONG>(buffer.size()), &needed);
    if (status >= 0) {
      UNICODE_STRING text{};
      std::memcpy(&text, buffer.data(), sizeof text);
      return std::wstring(text.Buffer, text.Length / sizeof(wchar_t));
    }
    if (needed <= buffer.size()) {
      return std::nullopt;  // not answered, rather than too small
    }
    buffer.resize(needed);
  }
  return std::nullopt;
}

// The command line in the process's own parameters, read from its memory,
// where the system does not answer the question above (wine). Needs the
// right to read that memory.
std::optional<std::wstring> command_line_in_memory(ProcessId pid) {
  const Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) {
    return std::nullopt;
  }
  PROCESS_BASIC_INFORMATION basic{};
  if (::NtQueryInformationProcess(process.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  const auto read = [&process](const void* from, void* to, std::size_t size) {
    SIZE_T done = 0;
    return ::ReadProcessMemory(process.get(), from, to, size, &done) && done == size;
  };
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!read(basic.PebBaseAddress, &peb, sizeof peb) || peb.ProcessParameters == nullptr ||
      !read(peb.ProcessParameters, &parameters, sizeof parameters)) {
    return std::nullopt;
  }
  std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!line.empty() && !read(parameters.CommandLine.Buffer, line.data(), line.size() * sizeof(wchar_t))) {
    return std::nullopt;
  }
  return line;
}

}  // namespace

void drop_false_parents(std::vector<ProcessEntry>& entries) {
  // Each process is opened at most once per call: try_emplace stores an empty time first, so a
  // failed lookup is remembered too.
  std::unordered_map<ProcessId, std::optional<ULONGLONG>> times;
  const auto time_of = [&times](ProcessId pid) {
    const auto [it, inserted] = times.try_emplace(pid);
    if (inserted) {
      it->second = creation_time(pid);
    }
    return it->second;
  };
  // Gathered beforehand, since a parent may stand later in the list than its child.
  std::unordered_set<ProcessId> listed;
  for (const ProcessEntry& entry : entries) {
    listed.insert(entry.pid);
  }
  for (ProcessEntry& entry : entries) {
    if (entry.parent_pid == 0) {
      continue;
    }
    if (!listed.contains(entry.parent_pid)) {
      entry.parent_pid = 0;
      continue;
    }
    const std::optional<ULONGLONG> parent = time_of(entry.parent_pid);
    const std::optional<ULONGLONG> child = parent ? time_of(entry.pid) : std::nullopt;
    // The link is cut only on proof: both times known and the parent strictly later. A parent made
    // at 200 cannot have started a child made at 100; equal or unknown times leave the reported
    // parent alone.
    if (parent && child && *parent > *child) {
      entry.parent_pid = 0;
    }
  }
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    // A failed snapshot gives an empty list, not an error.
    return entries;
  }
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    const std::wstring_view name(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
    entries.push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID, win32::narrow(name)});
  }
  drop_false_parents(entries);
  return entries;
}

std::optional<std::uint64_t> process_start_time(ProcessId pid) {
  if (pid == 0) {
    return std::nullopt;
  }
  return creation_time(pid);
}

std::optional<std::vector<std::string>> process_arguments(ProcessId pid) {
  if (pid == 0) {
    return std::nullopt;
  }
  std::optional<std::wstring> line = asked_command_line(pid);
  if (!line) {
    line = command_line_in_memory(pid);
  }
  if (!line) {
    return std::nullopt;
  }
  if (line->empty()) {
    return std::vector<std::string>{};
  }
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(line->c_str(), &count);
  if (words == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    arguments.push_back(win32::narrow(words[i]));
  }
  ::LocalFree(words);
  return arguments;
}

std::optional<fs::path> process_image_path(ProcessId pid) {
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    return std::nullopt;
  }
  // An exited process whose object a handle still keeps is gone all the same.
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) {
    return std::nullopt;
  }
  std::wstring path(1024, L'\0');
  // Goes in as the room in characters and comes back as the length without the NUL. A path that
  // does not fit makes the call fail, which gives no value.
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
    return std::nullopt;
  }
  path.resize(size);
  return fs::path(path);
}

bool process_alive(ProcessId pid) {
  if (pid == 0) {
    return false;
  }
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) {
    // A process of another user that runs cannot be opened; one that is gone neither.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  // A process handle is signalled at exit, so a zero wait that times out means the process still
  // runs.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

int terminate_process(ProcessId pid) noexcept {
  if (pid == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  const Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) {
    const DWORD code = ::GetLastError();
    return code == ERROR_INVALID_PARAMETER ? 0 : static_cast<int>(code);  // no such process: gone already
  }
  if (!::TerminateProcess(process.get(), 1)) {
    // Saved before the wait below, which can change the last error.
    const DWORD code = ::GetLastError();
    // A process that has exited meanwhile refuses with ERROR_ACCESS_DENIED.
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      return 0;
    }
    return static_cast<int>(code);
  }
  // The end has been requested but may not be complete yet; wait_for_process_exit() tells when it
  // is.
  return 0;
}

bool wait_for_process_exit(ProcessId pid, std::chrono::milliseconds limit) {
  const Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process) {
    // An id that no longer exists counts as exited; any other refusal, such as denied access,
    // gives false.
    return ::GetLastError() == ERROR_INVALID_PARAMETER;
  }
  // INFINITE itself would wait forever, so longer limits stop one short of it. A negative limit
  // becomes 0, a check without waiting.
  const auto ms = std::clamp<long long>(limit.count(), 0, INFINITE - 1);
  return ::WaitForSingleObject(process.get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

}  // namespace brisvane::platform
