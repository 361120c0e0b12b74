#include "app/cli/input.h"

#include "core/paths.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

namespace brisvane::cli {

namespace {

// Appends all that `read` gives to `text`, reading straight into the string
// and doubling its room as it fills. `read(at, room)` returns the bytes it
// put at `at`, 0 at the end.
template <typename Read>
void read_rest(std::string& text, Read&& read) {
  constexpr std::size_t FIRST_ROOM = std::size_t{64} * 1024;
  std::size_t size = text.size();
  while (true) {
    if (size == text.size()) {
      text.resize(std::max(FIRST_ROOM, 2 * text.size()));
    }
    const std::size_t got = read(text.data() + size, text.size() - size);
    if (got == 0) {
      break;
    }
    size += got;
  }
  text.resize(size);
}

Failure unreadable(std::string reason) {
  return Failure{"FileError", std::move(reason)};
}

}  // namespace

Outcome<std::string> read_stdin() {
  std::string text;
  read_rest(text, [](char* at, std::size_t room) { return std::fread(at, 1, room, stdin); });
  if (std::ferror(stdin) != 0) {
    return unreadable("ошибка чтения");
  }
  return text;
}

// The file's bytes, or the reason it cannot be read. The text is held once:
// a file of known size is read in one piece into a string of that size.
Outcome<std::string> read_input_file(const std::string& name) {
  const std::filesystem::path path = paths::from_utf8(name);
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return unreadable("это папка");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return unreadable(std::filesystem::exists(path, error) ? "нет доступа" : "нет такого файла");
  }
  std::string text;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size > 0 && size < std::numeric_limits<std::size_t>::max()) {
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  // What the size did not tell: a file that grew meanwhile, or one without a
  // size of its own (a pipe, a device).
  if (in && in.peek() != std::ifstream::traits_type::eof()) {
    read_rest(text, [&in](char* at, std::size_t room) {
      in.read(at, static_cast<std::streamsize>(room));
      return static_cast<std::size_t>(in.gcount());
    });
  }
  if (in.bad()) {
    return unreadable("ошибка чтения");
  }
  return text;
}

}  // namespace brisvane::cli
