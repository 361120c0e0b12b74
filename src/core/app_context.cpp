/*
 * Prepares the folders, then the log, then the settings, an order in which each step relies on the
 * one before: the log file needs its folder, and the warning about unreadable settings needs the
 * log. Such a failure is reported without ending the run.
 */
#include "core/app_context.h"

#include "core/logs.h"
#include "core/state.h"
#include "core/text.h"
#include "platform/files.h"

#include <cstdio>
#include <string>

namespace brisvane {

void open_data_folder(AppContext& context) {
  const paths::DataDir& data = context.data;
  paths::ensure_dirs(data);
  for (const paths::fs::path* dir : {&data.app_dir, &data.bin_dir, &data.run_dir}) {
    platform::sweep_stale_temporaries(*dir);
  }
  logs::setup(data.app_log);
  state::LoadedSettings loaded = state::read_settings(data.settings_file);
  // An empty `unreadable` means there is nothing to report; otherwise it holds the reason, printed
  // in both messages.
  if (!loaded.unreadable.empty()) {
    // Otherwise the run would quietly go by settings the user never chose.
    const std::string file = text::printable(paths::to_utf8(data.settings_file));
    const std::string why = text::printable(loaded.unreadable);
    logs::get("app").warning("не удалось прочитать настройки %s (%s): действуют настройки по умолчанию", file, why);
    std::fprintf(stderr, "Не удалось прочитать настройки %s (%s): действуют настройки по умолчанию, файл не тронут.\n",
                 file.c_str(), why.c_str());
  }
  context.settings = Settings(std::move(loaded.settings));
}

}  // namespace brisvane
