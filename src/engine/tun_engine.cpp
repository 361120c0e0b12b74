#include "engine/tun_engine.h"

#include "core/errors.h"
#include "core/hashing.h"
#include "engine/config.h"
#include "engine/installation.h"
#include "platform/tun_rights.h"

#include <fstream>
#include <system_error>
#include <vector>

namespace brisvane::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view COPY_PREFIX = "sing-box-";

std::string shown(const fs::path& path) {
  return paths::to_utf8(path);
}

// The whole file when it is at most `limit` bytes; no value otherwise or
// when it cannot be read.
std::optional<std::string> read_at_most(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes;
  std::vector<char> piece(std::size_t{1} << 20);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    bytes.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) {
      return std::nullopt;
    }
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

fs::path tun_engine_file(const Environment& env) {
  if (env.tun_engine_dir.empty()) {
    return {};
  }
  return env.tun_engine_dir / paths::from_utf8(std::string(COPY_PREFIX) + env.engine.version);
}

std::optional<TunCopyProblem> tun_copy_problem(const fs::path& file, const EnginePin& pin) {
  // Only an absolute place is a fixed one: a relative one depends on the
  // folder the command runs in.
  if (file.empty() || !file.is_absolute()) {
    return TunCopyProblem::Missing;
  }
  std::optional<platform::CapableFileFacts> facts;
  try {
    facts = platform::capable_file_facts(file);
  } catch (const std::system_error&) {
    return TunCopyProblem::Missing;
  }
  if (!facts || !facts->regular) {
    return TunCopyProblem::Missing;
  }
  if (!facts->root_owned) {
    return TunCopyProblem::NotRootOwned;
  }
  if (facts->others_may_write) {
    return TunCopyProblem::WritableByOthers;
  }
  // Hashed after the owners were checked: from then on only root can change it.
  if (hashing::sha256_file_hex(file) != pin.exe_sha256) {
    return TunCopyProblem::WrongDigest;
  }
  if (!facts->net_admin) {
    return TunCopyProblem::NoCapability;
  }
  return std::nullopt;
}

std::string tun_copy_text(TunCopyProblem problem, const fs::path& file, const EnginePin& pin) {
  if (file.empty()) {
    return "на этой системе не задана папка копии движка для TUN";
  }
  switch (problem) {
    case TunCopyProblem::Missing:
      return "копии движка для TUN нет: " + shown(file);
    case TunCopyProblem::NotRootOwned:
      return "копия движка для TUN " + shown(file) + " или её папка принадлежит не root";
    case TunCopyProblem::WritableByOthers:
      return "копию движка для TUN " + shown(file) + " или её папку может изменить не только root";
    case TunCopyProblem::WrongDigest:
      return "копия движка для TUN " + shown(file) + " не совпадает с проверенной версией " + pin.version;
    case TunCopyProblem::NoCapability:
      return "у копии движка для TUN " + shown(file) + " нет права cap_net_admin";
  }
  return "копия движка для TUN " + shown(file) + " не годится";
}

std::optional<fs::path> tun_engine_for(const Environment& env, std::string_view mode,
                                       const std::function<bool()>& is_admin) {
  if (mode != MODE_TUN) {
    return std::nullopt;
  }
  if (platform::tun_rights() == platform::TunRights::ElevatedApplication) {
    if (!(is_admin && is_admin())) {
      throw PermissionError("режим TUN требует прав администратора");
    }
    return std::nullopt;
  }
  const fs::path file = tun_engine_file(env);
  if (const std::optional<TunCopyProblem> problem = tun_copy_problem(file, env.engine)) {
    throw TunRightsMissing("режим TUN недоступен: " + tun_copy_text(*problem, file, env.engine) +
                           ". Установите копию движка для TUN: brisvane setup --tun");
  }
  return file;
}

fs::path engine_file_for(const paths::DataDir& data, const Environment& env, std::string_view mode) {
  if (mode == MODE_TUN && platform::tun_rights() == platform::TunRights::CapableEngine) {
    return tun_engine_file(env);
  }
  return data.singbox_exe;
}

void install_tun_copy(const Environment& env, const fs::path& source) {
  const fs::path target = tun_engine_file(env);
  if (target.empty() || !target.is_absolute()) {
    throw FileError("папка копии движка для TUN не задана");
  }
  const std::optional<std::string> bytes = read_at_most(source, MAX_ENGINE_ARCHIVE_BYTES);
  if (!bytes) {
    throw FileError("не прочитать движок " + shown(source) + " — копия для TUN не записана");
  }
  if (hashing::sha256_hex(*bytes) != env.engine.exe_sha256) {
    throw FileError(shown(source) + " не совпадает с проверенным движком " + env.engine.version +
                    " — копия для TUN не записана");
  }
  try {
    platform::install_capable_file(target, *bytes);
  } catch (const std::system_error& e) {
    throw FileError("не удалось записать копию движка для TUN " + shown(target) + ": " + e.what());
  }
  // An older version's copy would keep its rights for nothing.
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = paths::to_utf8(it->path().filename());
    std::error_code kind_ec;
    if (name.starts_with(COPY_PREFIX) && it->path() != target &&
        it->symlink_status(kind_ec).type() == fs::file_type::regular) {
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  }
}

}  // namespace brisvane::engine
