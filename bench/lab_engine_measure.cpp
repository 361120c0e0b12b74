// What the stand-in engine costs a scan in the lab:
//  - start: from the process start to the last of 64 mixed ports accepting,
//    and to the first answer through the last port (v2ray up and carrying);
//  - check: one `check -c` of a 64-node batch, the process included;
//  - latency: an HTTP GET to a loopback origin through the stand-in and a
//    vless node (HTTP proxy and SOCKS5), through the stand-in's own
//    "direct", through a v2ray client alone and the same node (what the
//    stand-in adds to v2ray), and straight to the origin; one at a time and
//    256 at once (spread over the 64 ports of one batch engine, as the
//    tester spreads its checks). A vless node because v2ray's vmess server
//    refuses about one connection in a thousand at these rates (its replay
//    filter takes colliding random ids for replays).
//
//   build/bin/lab_engine_measure [--runs N] [--requests N]

#include "config_shapes.h"
#include "lab_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace brisvane::lab::testing;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

struct Samples {
  std::vector<double> ms;
  std::size_t failed = 0;
};

// `clients` threads, each making `each` requests one after another.
Samples concurrent(std::size_t clients, std::size_t each, const std::function<bool(std::size_t)>& request) {
  Samples out;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (std::size_t i = 0; i < each; ++i) {
        auto start = Clock::now();
        bool ok = request(c);
        double took = ms_since(start);
        std::lock_guard lock(mutex);
        if (ok) {
          out.ms.push_back(took);
        } else {
          ++out.failed;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  return out;
}

void report(const std::string& what, const Samples& samples) {
  std::cout << fmt::format("| {} | {} | {:.3f} | {:.3f} | {} |\n", what, samples.ms.size(), median(samples.ms),
                           percentile(samples.ms, 0.9), samples.failed);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = 9;
  std::size_t requests = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) {
      runs = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--requests") == 0) {
      requests = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    }
  }
  TempDir dir;
  Origin origin(4);
  V2rayServers servers(dir, {{"vless", false, false}}, nullptr);
  const Json node = servers.outbound(0);

  // Start-up of a 64-port batch.
  std::vector<double> accepting;
  std::vector<double> carrying;
  for (std::size_t run = 0; run < runs; ++run) {
    auto ports = free_ports(64);
    auto start = Clock::now();
    EngineRun engine(dir, batch_config(std::vector<Json>(64, node), ports));
    for (std::uint16_t port : ports) {
      wait_until([&] { return port_accepts(port); }, 10s);
    }
    accepting.push_back(ms_since(start));
    wait_until([&] { return http_via_proxy(ports.back(), origin.url("/")).status == 200; }, 10s);
    carrying.push_back(ms_since(start));
  }
  std::cout << "| start of a 64-port batch | median ms | min ms | max ms |\n|---|---|---|---|\n";
  std::cout << fmt::format("| last port accepting | {:.1f} | {:.1f} | {:.1f} |\n", median(accepting),
                           *std::min_element(accepting.begin(), accepting.end()),
                           *std::max_element(accepting.begin(), accepting.end()));
  std::cout << fmt::format("| first answer through the last port | {:.1f} | {:.1f} | {:.1f} |\n\n", median(carrying),
                           *std::min_element(carrying.begin(), carrying.end()),
                           *std::max_element(carrying.begin(), carrying.end()));

  // check of a 64-node batch.
  auto kinds = parsed_node_outbounds();
  std::vector<Json> mixed_nodes;
  std::vector<std::uint16_t> placeholder_ports;
  for (std::size_t i = 0; i < 64; ++i) {
    mixed_nodes.push_back(kinds[i % kinds.size()]);
    placeholder_ports.push_back(static_cast<std::uint16_t>(i + 1));
  }
  auto batch_file = dir.write("check-batch.json", batch_config(mixed_nodes, placeholder_ports).dump());
  std::vector<double> checks;
  for (std::size_t run = 0; run < std::max<std::size_t>(runs, 21); ++run) {
    auto start = Clock::now();
    ProcessResult result = run_process({engine_program().string(), "check", "-c", batch_file.string()});
    checks.push_back(ms_since(start));
    if (result.exit_code != 0) {
      std::cerr << "check refused the batch: " << result.err;
      return 1;
    }
  }
  std::vector<double> versions;
  for (std::size_t run = 0; run < std::max<std::size_t>(runs, 21); ++run) {
    auto start = Clock::now();
    ProcessResult result = run_process({engine_program().string(), "version"});
    versions.push_back(ms_since(start));
  }
  std::cout << fmt::format("| check of a 64-node batch ({} bytes) | {:.2f} ms median |\n",
                           std::filesystem::file_size(batch_file), median(checks));
  std::cout << fmt::format("| `version`, the bare process start, for comparison | {:.2f} ms median |\n\n",
                           median(versions));

  // Latency through one batch engine: ports 0..63 on the node, one on direct.
  auto ports = free_ports(65);
  std::vector<std::uint16_t> node_ports(ports.begin(), ports.begin() + 64);
  Json config = batch_config(std::vector<Json>(64, node), node_ports);
  config["inbounds"].push_back(mixed_inbound("open", ports[64]));
  config["route"]["rules"].push_back({{"inbound", {"open"}}, {"outbound", "direct"}});
  EngineRun engine(dir, config);
  if (!engine.wait_ports(ports)) {
    std::cerr << "the stand-in did not open its ports: " << engine.output();
    return 1;
  }
  wait_until([&] { return http_via_proxy(node_ports.front(), origin.url("/")).status == 200; }, 10s);

  // v2ray alone with the same node: a socks inbound and the node's outbound.
  auto v2ray_port = free_ports(1).front();
  Json client = {{"log", {{"loglevel", "warning"}, {"access", "none"}}},
                 {"inbounds", Json::array({{{"listen", "127.0.0.1"},
                                            {"port", v2ray_port},
                                            {"protocol", "socks"},
                                            {"settings", {{"auth", "noauth"}}}}})},
                 {"outbounds",
                  Json::array({{{"protocol", "vless"},
                                {"settings",
                                 {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                                          {"port", servers.port(0)},
                                                          {"users", Json::array({{{"id", node["uuid"]},
                                                                                  {"encryption", "none"}}})}}})}}}}})}};
  auto client_file = dir.write("v2ray-client.json", client.dump());
  Spawned v2ray({"/usr/bin/v2ray", "-config", client_file.string()});
  wait_until([&] { return socks5_via_proxy(v2ray_port, origin.port(), "/").status == 200; }, 10s);

  const std::string url = origin.url("/");
  using Request = std::function<bool(std::size_t)>;
  Request straight = [&](std::size_t) { return http_direct(origin.port(), "/").status == 200; };
  Request stand_in_direct = [&](std::size_t) { return http_via_proxy(ports[64], url).status == 200; };
  Request node_http = [&](std::size_t c) { return http_via_proxy(node_ports[c % 64], url).status == 200; };
  Request node_socks = [&](std::size_t c) {
    return socks5_via_proxy(node_ports[c % 64], origin.port(), "/").status == 200;
  };
  Request v2ray_alone = [&](std::size_t) { return socks5_via_proxy(v2ray_port, origin.port(), "/").status == 200; };
  const std::vector<std::pair<std::string, Request>> paths = {
      {"straight to the origin", straight},
      {"stand-in `direct`, HTTP proxy", stand_in_direct},
      {"stand-in + vless node, HTTP proxy", node_http},
      {"stand-in + vless node, SOCKS5", node_socks},
      {"v2ray client alone + vless node, SOCKS5", v2ray_alone},
  };

  // Alternating passes, so that drift of the shared machine hits every path alike.
  std::vector<Samples> one(paths.size());
  std::vector<Samples> many(paths.size());
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t p = 0; p < paths.size(); ++p) {
      Samples got = concurrent(1, requests / 3, paths[p].second);
      one[p].ms.insert(one[p].ms.end(), got.ms.begin(), got.ms.end());
      one[p].failed += got.failed;
      Samples crowd = concurrent(256, std::max<std::size_t>(requests / 256, 8), paths[p].second);
      many[p].ms.insert(many[p].ms.end(), crowd.ms.begin(), crowd.ms.end());
      many[p].failed += crowd.failed;
    }
  }
  std::cout << "| GET of a loopback page | requests | median ms | p90 ms | failed |\n|---|---|---|---|---|\n";
  for (std::size_t p = 0; p < paths.size(); ++p) {
    report("one at a time, " + paths[p].first, one[p]);
  }
  for (std::size_t p = 0; p < paths.size(); ++p) {
    report("256 at once, " + paths[p].first, many[p]);
  }
  auto ratio = [](const Samples& a, const Samples& b) { return median(a.ms) / median(b.ms); };
  std::cout << fmt::format(
      "\nratios of medians, one at a time / 256 at once:\n"
      "  stand-in + node (SOCKS5) / v2ray alone + node: {:.2f} / {:.2f}\n"
      "  stand-in + node (HTTP) / straight: {:.2f} / {:.2f}\n"
      "  stand-in direct / straight: {:.2f} / {:.2f}\n",
      ratio(one[3], one[4]), ratio(many[3], many[4]), ratio(one[2], one[0]), ratio(many[2], many[0]),
      ratio(one[1], one[0]), ratio(many[1], many[0]));
  return 0;
}
