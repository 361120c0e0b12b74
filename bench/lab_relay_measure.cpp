// Downloads through a lab world's carried nodes, for what the world's own
// relays in front of its nodes cost: the speed download through every
// fault-`none` node of the 16 carried kinds, one node at a time, and then
// through all of them at once. Run it on two trees to compare.
//
//   build/bin/lab_relay_measure                 # 60 nodes, seed 1, 50 MB a download
//   options: --nodes N --seed S --bytes N --world FILE (another world program)
//
// Prints MB/s per node (kind, once alone), the median, and the sum of all at
// once with its wall time.

#include "lab_world.h"
#include "links/parsers.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "support/temp_dir.h"
#include "v2ray_client.h"

#include "core/files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace brisvane;
using Steady = std::chrono::steady_clock;

// The bytes of one download through the proxy, or 0 when it failed.
std::size_t download(const std::string& proxy, const std::string& url, const lab::LabDescription& lab,
                     std::size_t bytes) {
  net::Request request;
  request.url = url;
  request.proxy = proxy;
  request.timeout_s = 120;
  request.max_body_bytes = bytes + 1;
  request.answer_body = net::AnswerBody::Count;
  net::ClientOptions options;
  options.connector.tls = net::trust_for(lab.env.ca_bundle);
  try {
    const net::Response response = net::fetch_blocking(std::move(request), options);
    return response.status == 200 ? response.body_bytes : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download failed: %s\n", e.what());
    return 0;
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  lab::LabWorldOptions options;
  options.nodes = 60;
  std::size_t bytes = 50'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--nodes") {
      options.nodes = std::stoi(argv[i + 1]);
    } else if (arg == "--seed") {
      options.seed = std::stoull(argv[i + 1]);
    } else if (arg == "--bytes") {
      bytes = std::stoull(argv[i + 1]);
    } else if (arg == "--world") {
      options.program = argv[i + 1];
    }
  }
  testing::TempDir folder;
  options.engine = folder.path() / "engine";
  files::write_file(options.engine, "#!/bin/sh\necho 'sing-box version 1.13.19'\n");
  const lab::LabWorld world(options);
  const lab::LabDescription& lab = world.description();

  std::vector<const lab::LabNode*> nodes;
  std::vector<Json> outbounds;
  for (const lab::LabNode& node : lab.nodes) {
    const bool taken =
        std::any_of(nodes.begin(), nodes.end(), [&](const lab::LabNode* seen) { return seen->kind == node.kind; });
    if (node.fault == "none" && !taken) {
      nodes.push_back(&node);
      outbounds.push_back(parsers::parse_uri(node.link)->tagged("node"));
    }
  }
  const lab::V2rayClient client(outbounds, lab.ca_file);
  const std::string url = expand_url(lab.env.speed_url, {{"n", std::to_string(bytes)}});

  std::vector<double> rates;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto start = Steady::now();
    const std::size_t got = download(client.proxy(i), url, lab, bytes);
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    const double rate = static_cast<double>(got) / seconds / 1e6;
    rates.push_back(rate);
    std::printf("node %3d %-24s %8.1f MB/s\n", nodes[i]->id, nodes[i]->kind.c_str(), rate);
  }
  std::printf("alone: median %.1f MB/s over %zu nodes\n", median(rates), rates.size());

  const auto start = Steady::now();
  std::vector<std::future<std::size_t>> pending;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    pending.push_back(std::async(std::launch::async, [&, i] { return download(client.proxy(i), url, lab, bytes); }));
  }
  std::size_t total = 0;
  for (std::future<std::size_t>& done : pending) {
    total += done.get();
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  std::printf("at once: %.1f MB/s in all, %.2f s for %zu downloads of %zu bytes\n",
              static_cast<double>(total) / seconds / 1e6, seconds, nodes.size(), bytes);
  return 0;
}
