#include "platform/child_process.h"

#include "platform/process_guard.h"
#include "platform/windows/job.h"
#include "platform/windows/win32.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace brisvane::platform {

namespace fs = std::filesystem;
using win32::Handle;

namespace {

// While a child runs, its captured output is read whenever the wait looks
// (every few milliseconds) into pipes large enough that a chatty child
// seldom fills them meanwhile.
constexpr DWORD PIPE_BYTES = 1U << 20;
constexpr DWORD LOOK_INTERVAL_MS = 5;

struct Pipe {
  Handle read_end;
  Handle write_end;  // inheritable: the child's standard output or error
};

Pipe capture_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, PIPE_BYTES)) {
    throw std::system_error(win32::last_error(), "не удалось создать канал");
  }
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  return {Handle(read_end), Handle(write_end)};
}

Handle null_device(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle device(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device) {
    throw std::system_error(win32::last_error(), "не удалось открыть NUL");
  }
  return device;
}

enum class Lifetime { Scoped, Detached };

struct Started {
  Handle process;
  ProcessId pid = 0;
};

// A start the system refused for want of resources of the moment, not
// because of the program: seen as ERROR_INTERNAL_ERROR while many
// processes start at once (under wine). A scan starts hundreds of engines,
// and one refused start would end it, so such a start is tried again.
constexpr int START_ATTEMPTS = 3;
constexpr auto START_PAUSE = std::chrono::milliseconds(100);

bool is_passing_start_failure(const std::error_code& code) {
  switch (code.value()) {
    case ERROR_INTERNAL_ERROR:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return true;
    default:
      return false;
  }
}

// CreateProcessW with the arguments quoted by the rules the C runtime reads
// them back with, standard input from NUL, no console window, and exactly
// the three standard handles inherited. A scoped child (and a detached one
// while the guard is on) is put into the kill-on-close job while still
// suspended, so it never runs outside it.
Started create(const fs::path& program, const std::vector<std::string>& args, Lifetime lifetime, HANDLE out,
               HANDLE err) {
  const Handle input = null_device(GENERIC_READ);
  HANDLE handles[3] = {input.get(), out, err};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    throw std::system_error(win32::last_error(), "не удалось подготовить запуск " + win32::narrow_path(program));
  }
  // Two of the three may be the same NUL handle; the list takes each once.
  const DWORD distinct = out == err ? 2 : 3;
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, distinct * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    const std::error_code code = win32::last_error();
    ::DeleteProcThreadAttributeList(attributes);
    throw std::system_error(code, "не удалось подготовить запуск " + win32::narrow_path(program));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;

  const bool tie = lifetime == Lifetime::Scoped || guard_enabled();
  HANDLE job = nullptr;
  if (tie && !win32::ensure_job()) {
    job = win32::job_handle();
  }
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  if (lifetime == Lifetime::Detached) {
    flags |= DETACHED_PROCESS;
  }
  if (job != nullptr) {
    flags |= CREATE_SUSPENDED;
  }
  std::wstring line = win32::command_line_of(program, args);
  PROCESS_INFORMATION info{};
  BOOL started = FALSE;
  std::error_code start_error;
  for (int attempt = 1;; ++attempt) {
    started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                               &startup.StartupInfo, &info);
    start_error = win32::last_error();
    if (started || !is_passing_start_failure(start_error) || attempt == START_ATTEMPTS) {
      break;
    }
    std::this_thread::sleep_for(START_PAUSE);
  }
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) {
    throw std::system_error(start_error, "не удалось запустить " + win32::narrow_path(program));
  }
  Started child{Handle(info.hProcess), info.dwProcessId};
  const Handle thread(info.hThread);
  if (job != nullptr) {
    if (!::AssignProcessToJobObject(job, child.process.get())) {
      // Not tied: it must not run unguarded when it was to be tied.
      const std::error_code code = win32::last_error();
      ::TerminateProcess(child.process.get(), 1);
      throw std::system_error(code, "не удалось привязать " + win32::narrow_path(program) + " к приложению");
    }
    ::ResumeThread(thread.get());
  }
  return child;
}

void append_limited(std::string& into, const char* bytes, std::size_t count) {
  const std::size_t room = CAPTURE_LIMIT_BYTES - std::min(CAPTURE_LIMIT_BYTES, into.size());
  into.append(bytes, std::min(room, count));
}

}  // namespace

struct ChildProcess::State {
  Handle process;
  ProcessId pid = 0;
  Handle out;  // read ends of the capture pipes
  Handle err;
  std::string out_text;
  std::string err_text;
  std::optional<ExitStatus> exit;

  // Reads what the pipe holds now, without waiting for more; the pipe is
  // closed once every writer has let go of it.
  static void read_available(Handle& pipe, std::string& into) {
    char buffer[65536];
    while (pipe) {
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
        pipe.reset();  // broken: the writers are gone and it is empty
        return;
      }
      if (available == 0) {
        return;
      }
      DWORD got = 0;
      if (!::ReadFile(pipe.get(), buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) {
        pipe.reset();
        return;
      }
      append_limited(into, buffer, got);
    }
  }

  // After the child's end everything it wrote is in the pipes; what a
  // grandchild that holds them open might still write is not waited for.
  void drain() {
    read_available(out, out_text);
    read_available(err, err_text);
    out.reset();
    err.reset();
  }
};

void ChildProcess::StateDeleter::operator()(State* state) const noexcept {
  delete state;
}

const std::optional<ExitStatus>& ChildProcess::exit_status() const noexcept {
  return state_->exit;
}

ProcessId ChildProcess::pid() const {
  return state_->pid;
}

std::optional<ExitStatus> ChildProcess::wait_until(Deadline deadline) {
  using Clock = std::chrono::steady_clock;
  State& s = *state_;
  for (;;) {
    const bool capturing = s.out || s.err;
    DWORD timeout = INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
    }
    if (capturing) {
      timeout = std::min(timeout, LOOK_INTERVAL_MS);
    }
    const DWORD woke = ::WaitForSingleObject(s.process.get(), timeout);
    State::read_available(s.out, s.out_text);
    State::read_available(s.err, s.err_text);
    if (woke == WAIT_OBJECT_0) {
      s.drain();
      DWORD code = 0;
      ExitStatus status;
      if (::GetExitCodeProcess(s.process.get(), &code)) {
        status.code = static_cast<int>(code);
      }
      s.exit = status;
      return s.exit;
    }
    if (woke == WAIT_FAILED) {
      s.drain();
      s.exit = ExitStatus{};
      return s.exit;
    }
    if (deadline && Clock::now() >= *deadline) {
      return std::nullopt;
    }
  }
}

void ChildProcess::terminate() noexcept {
  // The handle keeps the process object, so its pid cannot have been given
  // to another process meanwhile.
  if (state_ && state_->process && !state_->exit) {
    ::TerminateProcess(state_->process.get(), 1);
  }
}

const std::string& ChildProcess::output() const {
  return state_->out_text;
}
const std::string& ChildProcess::errors() const {
  return state_->err_text;
}

ChildProcess start_process(const fs::path& program, const std::vector<std::string>& args, StartOptions options) {
  ChildProcess::StateHandle state(new ChildProcess::State());
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  Handle discard = null_device(GENERIC_WRITE);
  if (options.output == Output::Capture) {
    out = capture_pipe();
  }
  if (options.errors == Output::Capture) {
    err = capture_pipe();
  }
  Started child = create(program, args, Lifetime::Scoped, out ? out->write_end.get() : discard.get(),
                         err ? err->write_end.get() : discard.get());
  // Only the child holds the write ends now, so the pipes end with it.
  state->process = std::move(child.process);
  state->pid = child.pid;
  if (out) {
    state->out = std::move(out->read_end);
  }
  if (err) {
    state->err = std::move(err->read_end);
  }
  return ChildProcess(std::move(state));
}

ProcessId start_detached(const fs::path& program, const std::vector<std::string>& args,
                         const std::optional<fs::path>& errors) {
  const Handle discard = null_device(GENERIC_WRITE);
  Handle appended;
  if (errors) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    appended.reset(::CreateFileW(errors->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!appended) {
      throw std::system_error(win32::last_error(), "не удалось открыть " + win32::narrow_path(*errors));
    }
  }
  // No handle of the process is kept.
  return create(program, args, Lifetime::Detached, discard.get(), appended ? appended.get() : discard.get()).pid;
}

}  // namespace brisvane::platform
