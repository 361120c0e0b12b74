#pragma once
// What the connect and watch commands supervise the connection through,
// built once from the application context: the cached nodes and their scans
// (the pipeline with the real mediator), the connector, the probes of the
// local proxy, the change lock and the watchdog over them.
//
// Threads: the members are shared by the command's thread, the health watch
// and the scheduler; each is safe for that (see their headers).

#include "app/cli/desktop.h"
#include "app/cli/scan_mediator.h"
#include "core/app_context.h"
#include "engine/connector.h"
#include "scan/pipeline.h"
#include "supervision/change_lock.h"
#include "supervision/node_source.h"
#include "supervision/probes.h"
#include "supervision/watchdog.h"

#include <optional>
#include <string>

namespace brisvane::cli {

struct SupervisionKit {
  // `context` (its data folder opened) and `desktop` must outlive the kit.
  SupervisionKit(AppContext& context, Desktop& desktop);

  ScanMediator mediator;
  pipeline::Pipeline pipeline;
  supervision::PipelineNodes nodes;
  connector::Connector connector;
  supervision::HttpProbe probe;
  supervision::ChangeLock changes;
  supervision::Watchdog watchdog;
};

// The second hop a connection to `country` brings up: the stored profile
// while double protection is on, none for a country with sites of its own
// (they must see the node's country, not the hop's), none otherwise.
[[nodiscard]] std::optional<supervision::HopProfile> active_second_hop(const AppContext& context,
                                                                       const std::string& country);

}  // namespace brisvane::cli
