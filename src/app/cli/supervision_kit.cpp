/*
 * Wires the supervision objects together and picks the second hop for a connection. Members are
 * built in the order the header declares them, which matters because the pipeline takes the
 * mediator, the nodes take the pipeline, and the watchdog takes nodes, connector, probe and
 * changes.
 */
#include "app/cli/supervision_kit.h"

#include "engine/installation.h"
#include "engine/second_hop.h"

namespace brisvane::cli {

SupervisionKit::SupervisionKit(AppContext& context, Desktop& desktop)
    : mediator(context.env, *context.clock, context.data.discovered_file),
      pipeline(context.data, context.env, *context.clock, mediator),
      nodes(context.data, pipeline, [&context] { return engine::engine_path(context.data, context.env.engine); }),
      connector(context.env, context.data, *context.clock, desktop.system_proxy, desktop.is_admin),
      probe(context.env),
      watchdog(nodes, connector, probe, *context.clock, changes) {}

std::optional<supervision::HopProfile> active_second_hop(const AppContext& context, const std::string& country) {
  // An empty country skips the local-sites lookup, so only the setting decides then.
  if (!context.settings.double_hop() || (!country.empty() && !context.env.local_sites_of(country).empty())) {
    return std::nullopt;
  }
  return engine::second_hop::load(context.data);
}

}  // namespace brisvane::cli
