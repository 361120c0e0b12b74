/*
 * Keeps three JSON files: the settings, the results of the last scan and the session record. The
 * loaders read a file's bytes and pass them to a *_from_text function, which parses them through
 * parse_object and falls back to the defaults or an empty value; the savers all go through
 * write_json. Loading settings can also write: a settings file without its TUN mark is saved again
 * before the loader returns.
 */
#include "core/state.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

#include <system_error>

namespace brisvane::state {

// Built once, on first use, and shared by reference for the rest of the run; settings_from_text
// lays stored values over a copy.
const Json& default_settings() {
  static const Json DEFAULT_SETTINGS = [] {
    Json s = Json::object();
    s["mode"] = "tun";
    s["top"] = 8;
    s["auto_rescan"] = false;
    s["connect_on_start"] = false;
    s["hint_shown"] = false;
    s["interval"] = "30m";
    s["prefer"] = "";
    s["exclude"] = "";
    s["location"] = "";
    s["discover"] = true;
    s["last_scan"] = Json::object();
    s["kill_switch"] = true;
    s["double_hop"] = false;
    s["tun_default_applied"] = true;
    return s;
  }();
  return DEFAULT_SETTINGS;
}

namespace {

// The JSON object in `text`; no value for anything else.
std::optional<Json> parse_object(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  return value;
}

void write_json(const paths::fs::path& file, const Json& value, JsonStyle style) {
  files::write_file(file, dump_json(value, style));
}

}  // namespace

LoadedSettings settings_from_text(std::string_view text) {
  LoadedSettings loaded{default_settings()};
  const auto stored = parse_object(text);
  if (!stored) {
    return loaded;
  }
  // The overlay is one level deep: a stored "last_scan" object replaces the default one whole.
  for (const auto& [key, value] : stored->items()) {
    loaded.settings[key] = value;
  }
  // The test must look at the stored object, because the merged one already has the mark from the
  // defaults.
  if (!stored->contains("tun_default_applied")) {
    loaded.settings["mode"] = "tun";
    loaded.settings["tun_default_applied"] = true;
    loaded.needs_migration_save = true;
  }
  return loaded;
}

LoadedSettings read_settings(const paths::fs::path& file) {
  const Outcome<std::optional<std::string>> read = files::read_file_checked(file);
  if (!read || !read.value()) {
    LoadedSettings defaults{default_settings()};
    // A failed read and a read that yields no text both give the defaults, but only the failure
    // fills `unreadable`; the fallback words keep it non-empty when the failure has no message.
    if (!read) {
      defaults.unreadable = read.failure().message.empty() ? std::string("не читается") : read.failure().message;
    }
    return defaults;
  }
  LoadedSettings loaded = settings_from_text(*read.value());
  // Text that is no JSON object leaves the flag false, so a torn file is not overwritten here.
  // Once saved, the mark prevents a second migration, and a later choice of "proxy" survives.
  if (loaded.needs_migration_save) {
    save_settings(loaded.settings, file);
  }
  return loaded;
}

Json load_settings(const paths::fs::path& file) {
  return std::move(read_settings(file).settings);
}

void save_settings(const Json& settings, const paths::fs::path& file) {
  write_json(file, settings, JSON_INDENT_2);
}

void save_results(const std::vector<Result>& results, const paths::fs::path& file, const Clock& clock) {
  Json cache = Json::object();
  cache["saved_at"] = clock.wall_seconds();
  Json list = Json::array();
  for (const Result& result : results) {
    list.push_back(result.to_dict());
  }
  cache["results"] = std::move(list);
  write_json(file, cache, JSON_ONE_LINE);
}

CachedResults load_results(const paths::fs::path& file) {
  const Outcome<std::optional<std::string>> read = files::read_file_checked(file);
  if (read && read.value()) {
    return results_from_text(*read.value());
  }
  CachedResults none;
  if (!read) {
    none.unreadable = read.failure().message.empty() ? std::string("не читается") : read.failure().message;
  }
  return none;
}

CachedResults results_from_text(std::string_view text) {
  CachedResults cached;
  const auto stored = parse_object(text);
  if (!stored) {
    return cached;
  }
  // Without a numeric time saved_at stays 0.0 and the entries are still read.
  if (const auto it = stored->find("saved_at"); it != stored->end() && it->is_number()) {
    cached.saved_at = it->get<double>();
  }
  const auto list = stored->find("results");
  if (list == stored->end() || !list->is_array()) {
    return cached;
  }
  cached.results.reserve(list->size());
  for (const Json& entry : *list) {
    // The try stands inside the loop, so one bad entry among three costs only itself.
    try {
      Result result = Result::from_dict(entry);
      // Every use of a cached result (a re-test, a connection) needs its
      // node: one without it would fail each of them.
      (void)result.as_node();
      cached.results.push_back(std::move(result));
    } catch (const std::exception&) {
      // An entry the system would never write is skipped, not fatal.
    }
  }
  return cached;
}

void save_session(const Json& record, const paths::fs::path& file) {
  write_json(file, record, JSON_INDENT_2);
}

Json load_session(const paths::fs::path& file) {
  const auto bytes = files::read_file(file);
  return bytes ? session_from_text(*bytes) : Json::object();
}

Json session_from_text(std::string_view text) {
  auto stored = parse_object(text);
  return stored ? std::move(*stored) : Json::object();
}

void clear_session(const paths::fs::path& file) {
  std::error_code ec;
  paths::fs::remove(file, ec);
  // Removing an absent file sets no error, so `ec` means a deletion that failed; it is reported
  // only while the file is still there.
  if (ec && paths::fs::exists(file)) {
    throw FileError("не удалось удалить " + paths::to_utf8(file) + ": " + ec.message());
  }
}

// " de, ,nl" gives DE and NL. Order and duplicates are kept, and a piece is not checked against
// real country codes.
std::vector<std::string> country_codes(std::string_view setting) {
  std::vector<std::string> codes;
  for (const std::string_view part : text::split(setting, ',')) {
    const std::string_view piece = text::strip(part);
    if (!piece.empty()) {
      std::string code(piece);
      for (char& c : code) {
        if (c >= 'a' && c <= 'z') {
          c = static_cast<char>(c - 'a' + 'A');
        }
      }
      codes.push_back(std::move(code));
    }
  }
  return codes;
}

}  // namespace brisvane::state
