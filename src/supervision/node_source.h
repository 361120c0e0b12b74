#pragma once
// Where supervision gets its nodes: the best cached results, a re-check of
// candidates that lack the newer marks, and the scheduler's scans. The real
// one reads and writes the data folder through the scan pipeline; tests
// hand in fakes.
//
// Scans of one process take turns: a scan or re-check waits while another
// runs (two scans side by side would each replace the results cache whole,
// and the later one would drop what the first found). Reading the best
// results takes no turn: the cache is replaced atomically, so a reader sees
// the old file or the new one.
//
// Threads: any thread may call any member.

#include "core/models.h"
#include "core/paths.h"
#include "scan/pipeline.h"
#include "supervision/change_lock.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace brisvane::supervision {

// At most `top` of `results`, ranked (ranker::rank) as the request asks.
[[nodiscard]] std::vector<Result> best_of(std::vector<Result> results, std::size_t top,
                                          const pipeline::BestRequest& request);

class NodeSource {
 public:
  virtual ~NodeSource() = default;
  // At most `top` usable results, best first (ranker::rank), of
  // `request.results` or, when none are given, of the results cache read
  // afresh.
  [[nodiscard]] virtual std::vector<Result> best(std::size_t top, const pipeline::BestRequest& request) = 0;
  // Re-tests the candidates lacking the port or UDP mark and writes the
  // marks back into the cache; the number of nodes re-tested. Throws
  // EngineMissing when the engine is not installed.
  virtual std::size_t recheck_unmarked(const std::vector<Result>& candidates, const std::stop_token& stop) = 0;
  // A quick or full scan with the default test options and sample; the
  // results of the nodes it tested (what the cache now holds). Throws
  // NothingToTest when there is nothing to test, EngineMissing, and
  // async::Cancelled when stopped (nothing written then).
  virtual std::vector<Result> scan(pipeline::ScanKind kind, pipeline::Discovery discover,
                                   const std::stop_token& stop) = 0;
};

// The data folder's cache and the scan pipeline with its mediator.
class PipelineNodes final : public NodeSource {
 public:
  using EnginePath = std::function<std::filesystem::path()>;

  // `pipeline` must outlive this; `engine_path` answers the verified
  // engine's file or throws EngineMissing.
  PipelineNodes(paths::DataDir data, pipeline::Pipeline& pipeline, EnginePath engine_path);

  std::vector<Result> best(std::size_t top, const pipeline::BestRequest& request) override;
  std::size_t recheck_unmarked(const std::vector<Result>& candidates, const std::stop_token& stop) override;
  std::vector<Result> scan(pipeline::ScanKind kind, pipeline::Discovery discover, const std::stop_token& stop) override;

 private:
  paths::DataDir data_;
  pipeline::Pipeline& pipeline_;
  EnginePath engine_path_;
  TurnLock scans_;  // the pipeline is one thread's at a time
};

}  // namespace brisvane::supervision
