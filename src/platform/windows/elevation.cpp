// Administrator rights on Windows: the shell's answer, and a new copy started
// through the UAC prompt.

#include "platform/elevation.h"

#include "platform/windows/win32.h"

#include <windows.h>
// The shell's headers need windows.h first.
#include <shellapi.h>
#include <shlobj.h>

#include <vector>

namespace brisvane::platform {

namespace {

class ShellElevation final : public Elevation {
 public:
  [[nodiscard]] bool is_admin() override { return ::IsUserAnAdmin() != FALSE; }

  [[nodiscard]] bool start_elevated(const std::filesystem::path& program,
                                    const std::vector<std::string>& args) override {
    try {
      std::wstring parameters;
      for (const std::string& arg : args) {
        if (!parameters.empty()) {
          parameters += L' ';
        }
        parameters += win32::quote_argument(win32::widen(arg));
      }
      std::vector<wchar_t> folder(MAX_PATH);
      for (;;) {
        const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
        if (length == 0) {
          folder.assign(1, L'\0');
          break;
        }
        if (length < folder.size()) {
          break;
        }
        folder.resize(length + 1);
      }
      // Returns once the prompt is answered; above 32 means a new process runs.
      const HINSTANCE result = ::ShellExecuteW(nullptr, L"runas", program.c_str(), parameters.c_str(),
                                               folder[0] != L'\0' ? folder.data() : nullptr, SW_SHOWNORMAL);
      return reinterpret_cast<INT_PTR>(result) > 32;
    } catch (const std::exception&) {
      return false;
    }
  }
};

}  // namespace

std::unique_ptr<Elevation> system_elevation() {
  return std::make_unique<ShellElevation>();
}

ElevatedTerminal elevated_terminal() {
  return ElevatedTerminal::AdministratorConsole;
}

}  // namespace brisvane::platform
