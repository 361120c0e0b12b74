#pragma once
// What an executable's main builds once and hands down: the outside
// endpoints, the data folder, the clock and the user's settings. Libraries
// take what they need of it as arguments and never look for any of it on
// their own. The log is the one process-wide facility; main turns it on
// (open_data_folder) before anything logs.

#include "core/clock.h"
#include "core/endpoints.h"
#include "core/paths.h"
#include "core/settings.h"

namespace brisvane {

struct AppContext {
  Environment env;
  paths::DataDir data;
  Clock* clock = &system_clock();  // never null
  Settings settings;               // the defaults until open_data_folder loads the file
};

// Makes the data folder ready for a run: its folders (the user's own),
// temporary files of killed writers swept away, the log turned on at
// run/brisvane.log, then the settings loaded into `context` (which may write
// the migrated file). A settings file that exists but cannot be read leaves
// the defaults in force and the file as it is, and says so once, in the log
// and on standard error. Throws FileError when the folder cannot be made or
// the migrated settings cannot be saved.
void open_data_folder(AppContext& context);

}  // namespace brisvane
