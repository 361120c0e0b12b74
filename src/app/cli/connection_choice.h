#pragma once
// What connect and watch are asked to connect to: the country, the mode and
// browser-only, read from their shared options and the settings; and the
// pieces both print.

#include "app/cli/commands.h"
#include "app/cli/desktop.h"
#include "core/app_context.h"
#include "core/json.h"
#include "supervision/events.h"

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::cli {

struct ConnectionOptions {
  std::optional<std::string> country;  // as given, not yet upper-cased
  std::optional<std::string> mode;
  bool browser_only = false;
};

// Reads --country CC, --mode proxy|tun and --browser-only. An exit code
// when the command must end here (--help printed, or a usage error).
[[nodiscard]] std::optional<int> read_connection_options(Args args, std::string_view usage, ConnectionOptions& options);

struct ConnectionChoice {
  std::string country;  // upper-case code, "" for automatic
  std::string mode;
  bool browser_only = false;
};

// The choice with the settings' defaults; prints why and answers an exit
// code when TUN was asked for without the rights (`command` is the
// command line to run with them). The data folder must be open.
[[nodiscard]] std::optional<int> choose_connection(AppContext& context, Desktop& desktop,
                                                   const ConnectionOptions& options, std::string_view command,
                                                   ConnectionChoice& choice);

// Whether the results cache holds any usable live node (of any country
// not excluded): without one there is nothing to connect through.
[[nodiscard]] bool has_live_results(const AppContext& context);

// How the connection's record reads for the user: its mode, its proxy and
// its nodes, one line each.
void print_connection(const Json& record);

// Prints each event's message as it comes, on standard output, with the
// local time in front when `timed`.
[[nodiscard]] supervision::EventCb print_events(Clock& clock, bool timed);

// Says why a connection could not be made or ended, as a person reads it
// (the rights, the desktop's proxy, anything else); the exit code.
int report_connection_failure(const AppContext& context, const std::exception& e, std::string_view command);

}  // namespace brisvane::cli
