// The XDG autostart entry: $XDG_CONFIG_HOME/autostart/brisvane.desktop.
//
// The Exec value has two layers of escaping: the Desktop Entry quoting of
// each argument (a double-quoted argument escapes ", `, $ and \ with a
// backslash; "%" is doubled, since a single one starts a field code), and
// below it the escapes of every string value (\\, \n, \t, \r; \s for a
// leading blank). command() undoes only the second layer, so it answers the
// same text that command_text() gives.

#include "platform/autostart.h"

#include "platform/files.h"
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace brisvane::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view ENTRY_FILE = "brisvane.desktop";
constexpr std::string_view GROUP = "[Desktop Entry]";
// One of these in an argument forces the double quotes. "%" is not among them, since doubling it
// is enough.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// Doubles "%" first, then quotes only where needed: 50% becomes 50%% without quotes, while a b$
// becomes "a b\$".
std::string quoted_argument(std::string_view arg) {
  std::string text;
  for (char c : arg) {
    text.push_back(c);
    if (c == '%') {
      text.push_back('%');
    }
  }
  // An empty argument must be quoted too: as "" it keeps its place, bare it would vanish between
  // two blanks.
  if (!text.empty() && text.find_first_of(RESERVED) == std::string::npos) {
    return text;
  }
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Applied to the whole command after quoting, so a backslash from the first layer is doubled here:
// "a b\$" is stored as "a b\\$". A raw line break would end the Exec line and start another key.
std::string escaped_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && i == 0) {
      // Only a blank at the very start would be lost, because exec_value() skips blanks after "=";
      // later ones stay as they are.
      out += "\\s";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The inverse of escaped_value(). Pairs are consumed from left to right, so two backslashes
// followed by n give a backslash and an n, not a line break. A lone backslash at the end and
// unknown pairs are kept as written.
std::string unescaped_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        out.push_back('\\');
        out.push_back(next);
    }
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The whole file; no value when it does not exist.
std::optional<std::string> read_entry(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means "no entry"; a refused open, for example, is thrown.
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw std::system_error(errno, std::generic_category(), "не удалось прочитать " + path.string());
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // close() may overwrite errno, so the read's error is kept first.
      const int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), "не удалось прочитать " + path.string());
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The Exec value of the entry's main group, unless the desktop is told to
// skip the entry.
std::optional<std::string> exec_value(std::string_view text) {
  // Scanning goes on after Exec is found, because a key that disables the entry may stand below
  // it. If Exec is repeated, the last one wins.
  std::optional<std::string> exec;
  bool in_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line break leaves the rest empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() == '[') {
      // Other groups, such as desktop actions, may have an Exec of their own; it must not be taken
      // for the entry's.
      in_group = line == GROUP;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_group || line.empty() || line.front() == '#' || eq == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, eq));
    const std::string_view value = line.substr(eq + 1);
    const std::string_view flag = trimmed(value);
    if ((key == "Hidden" && flag == "true") || (key == "X-GNOME-Autostart-enabled" && flag == "false")) {
      return std::nullopt;
    }
    if (key == "Exec") {
      const std::size_t start = value.find_first_not_of(" \t");  // blanks after "=" do not count
      // Blanks are skipped before unescaping, so a leading \s survives as a blank. An empty
      // "Exec=" gives an empty command, not a missing one.
      exec = unescaped_value(start == std::string_view::npos ? std::string_view{} : value.substr(start));
    }
  }
  return exec;
}

fs::path config_home() {
  if (const std::optional<std::string> xdg = environment_variable("XDG_CONFIG_HOME")) {
    fs::path path(*xdg);
    // An empty path is not absolute either, so it also leads to the default.
    if (path.is_absolute()) {
      return path;
    }
  }
  return home_directory() / ".config";
}

// Keeps nothing but the two paths: every call goes to the disk and sees changes made by others.
class DesktopEntry final : public AutostartEntry {
 public:
  explicit DesktopEntry(fs::path folder) : folder_(std::move(folder)), file_(folder_ / ENTRY_FILE) {}

  [[nodiscard]] std::optional<std::string> command() override {
    const std::optional<std::string> text = read_entry(file_);
    return text ? exec_value(*text) : std::nullopt;
  }

  // Returns the text before escaped_value(), the form that command() reads back. The file is
  // rewritten whole, so a Hidden=true set earlier disappears and the entry is active again.
  std::string store(const fs::path& program, const std::vector<std::string>& args) override {
    std::string command = command_text(program, args);
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=brisvane\n"
        "Comment=Запускает brisvane в трее при входе в систему\n"
        "Exec=" +
        escaped_value(command) +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    // Must come first: replace_file() puts its temporary file beside the target and needs the
    // folder.
    create_private_directories(folder_);
    replace_file(file_, entry);
    return command;
  }

  // Works on the file, not on its meaning: an entry that command() reports as absent because it is
  // disabled is still deleted, and the answer is true.
  bool remove() override {
    if (::unlink(file_.c_str()) == 0) {
      return true;
    }
    if (errno == ENOENT) {
      return false;
    }
    throw std::system_error(errno, std::generic_category(), "не удалось удалить " + file_.string());
  }

  // Arguments are joined by single blanks; blanks within one are inside its quotes, so /opt/x with
  // "a b" and c gives /opt/x "a b" c.
  [[nodiscard]] std::string command_text(const fs::path& program, const std::vector<std::string>& args) const override {
    std::string text = quoted_argument(program.string());
    for (const std::string& arg : args) {
      text += ' ';
      text += quoted_argument(arg);
    }
    return text;
  }

 private:
  // Declared before file_, since members are initialized in this order and file_ is built from
  // folder_.
  fs::path folder_;
  fs::path file_;
};

}  // namespace

std::unique_ptr<AutostartEntry> user_autostart_entry() {
  return std::make_unique<DesktopEntry>(config_home() / "autostart");
}

}  // namespace brisvane::platform
