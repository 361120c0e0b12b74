#pragma once
// The batch harness's seams, for its own tests: test_all with another node
// check in place of check(), and the pre-filter with another name lookup.
// Everything else about the two runs is as tester.h describes.

#include "scan/tester.h"
#include "net/name_lookup.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brisvane::tester {

// What the harness runs for one node through its local proxy: check() with
// the run's environment and clock in test_all.
using NodeCheck = std::function<boost::asio::awaitable<Result>(net::HttpClient& client, std::string proxy, Node node,
                                                               const TestOptions& opts, async::Semaphore& slots)>;

boost::asio::awaitable<std::vector<Result>> test_all_with(NodeCheck check, std::filesystem::path exe,
                                                          std::vector<Node> nodes, TestOptions opts,
                                                          ProgressCb on_result, const Environment& env, Clock& clock);

boost::asio::awaitable<std::vector<Node>> filter_reachable_with(net::NameLookup::LookupFunction look_up,
                                                                std::vector<Node> nodes, int concurrency,
                                                                Seconds timeout);

}  // namespace brisvane::tester
