#include "supervision/node_source.h"

#include "async/cancelled.h"
#include "core/state.h"
#include "supervision/ranker.h"

#include <algorithm>
#include <utility>

namespace brisvane::supervision {

PipelineNodes::PipelineNodes(paths::DataDir data, pipeline::Pipeline& pipeline, EnginePath engine_path)
    : data_(std::move(data)), pipeline_(pipeline), engine_path_(std::move(engine_path)) {}

std::vector<Result> best_of(std::vector<Result> results, std::size_t top, const pipeline::BestRequest& request) {
  std::vector<Result> ranked = ranker::rank(
      std::move(results),
      ranker::RankOptions{.prefer = request.prefer, .exclude = request.exclude, .country = request.country});
  if (ranked.size() > top) {
    ranked.resize(top);
  }
  return ranked;
}

std::vector<Result> PipelineNodes::best(std::size_t top, const pipeline::BestRequest& request) {
  // Ranked here rather than by the pipeline, which is one thread's at a
  // time: a recovery must not wait for a scan to read the cache.
  return best_of(request.results ? *request.results : state::load_results(data_.cache_file).results, top, request);
}

std::size_t PipelineNodes::recheck_unmarked(const std::vector<Result>& candidates, const std::stop_token& stop) {
  // Nothing to re-test needs no engine: a connect through marked results
  // goes on to the connector, which says what is missing itself.
  if (std::all_of(candidates.begin(), candidates.end(),
                  [](const Result& r) { return r.ports_ok.has_value() && r.udp_ok.has_value(); })) {
    return 0;
  }
  const std::filesystem::path engine = engine_path_();
  const std::optional<TurnLock::Hold> turn = scans_.hold(stop);
  if (!turn) {
    throw async::Cancelled();
  }
  return pipeline_.recheck_unmarked(engine, candidates, stop);
}

std::vector<Result> PipelineNodes::scan(pipeline::ScanKind kind, pipeline::Discovery discover,
                                        const std::stop_token& stop) {
  const std::filesystem::path engine = engine_path_();
  pipeline::ScanRequest request;
  request.kind = kind;
  request.discover = discover;
  const std::optional<TurnLock::Hold> turn = scans_.hold(stop);
  if (!turn) {
    throw async::Cancelled();
  }
  return pipeline_.scan(engine, request, {}, stop).results;
}

}  // namespace brisvane::supervision
