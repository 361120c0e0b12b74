// The Run value "brisvane" of the current user: Windows runs its command at
// every logon of the user.

#include "platform/autostart.h"

#include "platform/windows/registry.h"
#include "platform/windows/win32.h"

#include <windows.h>

#include <system_error>

namespace brisvane::platform {

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* VALUE_NAME = L"brisvane";

class RunValue final : public AutostartEntry {
 public:
  [[nodiscard]] std::optional<std::string> command() override {
    const registry::Key key = registry::open_user_key(RUN_KEY, KEY_QUERY_VALUE);
    if (!key) {
      return std::nullopt;
    }
    const std::optional<registry::Value> value = registry::query(key, VALUE_NAME);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) {
      return std::nullopt;  // a value of another type starts nothing
    }
    return value->text;
  }

  std::string store(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::string text = command_text(program, args);
    // The Run key is never made: without it, the failure goes to the caller.
    const registry::Key key = registry::open_user_key(RUN_KEY, KEY_SET_VALUE);
    if (!key) {
      throw std::system_error(static_cast<int>(ERROR_FILE_NOT_FOUND), win32::error_category(),
                              "нет раздела реестра HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    }
    registry::set_text(key, VALUE_NAME, text);
    return text;
  }

  bool remove() override {
    const registry::Key key = registry::open_user_key(RUN_KEY, KEY_SET_VALUE);
    if (!key) {
      return false;
    }
    const LSTATUS status = ::RegDeleteValueW(key.get(), VALUE_NAME);
    if (status == ERROR_FILE_NOT_FOUND) {
      return false;
    }
    if (status != ERROR_SUCCESS) {
      throw std::system_error(static_cast<int>(status), win32::error_category(),
                              "не удалось удалить значение автозапуска");
    }
    return true;
  }

  // The program's full path always in double quotes (a path never holds
  // one), then the arguments by the command-line rules.
  [[nodiscard]] std::string command_text(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) const override {
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const std::string& arg : args) {
      line += L' ';
      line += win32::quote_argument(win32::widen(arg));
    }
    return win32::narrow(line);
  }
};

}  // namespace

std::unique_ptr<AutostartEntry> user_autostart_entry() {
  return std::make_unique<RunValue>();
}

}  // namespace brisvane::platform
