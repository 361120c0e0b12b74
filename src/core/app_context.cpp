/*
 * Prepares a run in dependency order: directories are made before they are swept, and the log is
 * set up before settings load, so loading can log.
 */
#include "core/app_context.h"

#include "core/logs.h"
#include "core/state.h"
#include "platform/files.h"

namespace brisvane {

void open_data_folder(AppContext& context) {
  const paths::DataDir& data = context.data;
  paths::ensure_dirs(data);
  for (const paths::fs::path* dir : {&data.app_dir, &data.bin_dir, &data.run_dir}) {
    platform::sweep_stale_temporaries(*dir);
  }
  logs::setup(data.app_log);
  context.settings = Settings(state::load_settings(data.settings_file));
}

}  // namespace brisvane
