/*
 * Starts a program with CreateProcessW, its standard streams bound to files, and reads its output
 * back after it has ended. run_program builds the handle list, command line and environment block
 * first, then waits without a time limit. A program that does not start is reported as a run with
 * exit code 127 and a message in err, while a failure to open the files or prepare the start
 * throws.
 */
#include "support/run_program.h"

#include "platform/windows/win32.h"

#include <windows.h>

#include <atomic>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace brisvane::testing {

namespace fs = std::filesystem;
using platform::win32::Handle;
using platform::win32::narrow;
using platform::win32::narrow_path;
using platform::win32::widen;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Variable names are case-insensitive on Windows.
struct NoCase {
  // Names that differ just in case are equivalent here, so an option given as "Path" finds an
  // inherited "PATH". The same order gives the sorted block.
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  }
};

// The child's environment block: the test's own with the options laid over
// it, sorted as CreateProcessW wants it, ending in two NULs.
std::wstring environment_of(const ProgramOptions& options) {
  std::map<std::wstring, std::wstring, NoCase> merged;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text(entry);
    // Names of the drives' current folders start with '=' ("=C:=C:\...").
    const std::size_t equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) {
      merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : options.environment) {
    if (value) {
      merged[widen(name)] = widen(*value);
    } else {
      merged.erase(widen(name));
    }
  }
  std::wstring out;
  for (const auto& [name, value] : merged) {
    // Each entry ends in a NUL and one more closes the block: A=1 and B=2 become A=1, NUL, B=2,
    // NUL, NUL.
    out += name + L"=" + value;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

fs::path temporary_file(const wchar_t* kind) {
  // The process ID in the name keeps concurrent test processes apart, the counter the calls within
  // one process.
  static std::atomic<unsigned> counter{0};
  wchar_t folder[MAX_PATH + 1];
  ::GetTempPathW(MAX_PATH + 1, folder);
  return fs::path(folder) / (std::wstring(L"brisvane-run-") + kind + L"-" + std::to_wstring(::GetCurrentProcessId()) +
                             L"-" + std::to_wstring(counter.fetch_add(1)));
}

Handle inheritable(const fs::path& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable, which it must be to appear in the child's handle list.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  Handle file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    throw std::runtime_error("не открыть " + narrow_path(path));
  }
  return file;
}

}  // namespace

fs::path build_program(const std::string& name) {
  fs::path path = fs::path(BRISVANE_BIN_DIR) / widen(name);
  // "tool" becomes "tool.exe"; a name that already has an extension is left alone.
  if (!path.has_extension()) {
    path += L".exe";
  }
  return path;
}

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args, const ProgramOptions& options) {
  // Output goes to files, not pipes: a chatty program can never block on a
  // full pipe while the test waits for it.
  const fs::path out_path = temporary_file(L"out");
  const fs::path err_path = temporary_file(L"err");
  ProgramRun run;
  {
    Handle out = inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    Handle err = inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    Handle in = inheritable(options.input ? *options.input : fs::path(L"NUL"), GENERIC_READ, OPEN_EXISTING);

    // Exactly these three handles reach the child, whatever else the test
    // holds open at the time.
    HANDLE handles[] = {in.get(), out.get(), err.get()};
    // The first call fails by design and just reports the size needed for one attribute.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list_buffer(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                     nullptr)) {
      throw std::runtime_error("не подготовить запуск: " + platform::win32::last_error().message());
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.get();
    startup.StartupInfo.hStdOutput = out.get();
    startup.StartupInfo.hStdError = err.get();
    startup.lpAttributeList = list;

    // CreateProcessW may write into the command line, so it needs a modifiable buffer.
    std::wstring line = platform::win32::command_line_of(program, args);
    std::wstring environment = environment_of(options);
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                                          environment.data(), nullptr, &startup.StartupInfo, &info);
    // Read at once, before DeleteProcThreadAttributeList can change the last error.
    const DWORD start_error = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    if (!started) {
      // What a shell would say for a program that does not start.
      run.exit_code = 127;
      run.err = "не запустить " + platform::win32::narrow_path(program) + ": " +
                std::system_error(static_cast<int>(start_error), platform::win32::error_category()).code().message();
    } else {
      const Handle process(info.hProcess);
      const Handle thread(info.hThread);
      ::WaitForSingleObject(process.get(), INFINITE);
      DWORD code = 0;
      ::GetExitCodeProcess(process.get(), &code);
      // The system's exit codes are unsigned: 0xC0000005, an access violation, becomes
      // -1073741819.
      run.exit_code = static_cast<int>(code);
    }
  }
  // err is already filled only when the start failed; that message is kept and the output files
  // are not read. The test's own handles were closed with the block above, ahead of reading and
  // deleting.
  if (run.err.empty()) {
    run.out = slurp(out_path);
    run.err = slurp(err_path);
  }
  ::DeleteFileW(out_path.c_str());
  ::DeleteFileW(err_path.c_str());
  return run;
}

}  // namespace brisvane::testing
