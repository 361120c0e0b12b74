// The batch harness: the reachability pre-filter, and the run that tests
// nodes through engines of one batch each.
//
// A run has three limits: `slots` for the active phases of node checks,
// `processes` for the engines (a batch holds its permit from its first
// engine check to its last result, halves included), and one HTTP client
// whose pool bounds the connections and reuses none. Parts wait for a
// process permit in input order.
//
// GCC 12 lays out some coroutine frames wrongly: in every coroutine here
// each co_await initialises a declaration of its own, every branch or loop
// body that awaits declares something, no co_await stands inside a
// condition or another expression, and no co_return inside a try block. The
// engine's scope is a named std::function before it is handed over: GCC 12
// destroys twice a lambda that an awaited call converts into one.

#include "scan/tester_batch.h"

#include "async/cancelled.h"
#include "async/semaphore.h"
#include "async/task_group.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/text.h"
#include "engine/config.h"
#include "engine/processes.h"
#include "net/http_client.h"
#include "net/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

namespace brisvane::tester {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

logs::Logger& log() {
  return logs::get("tester");
}

asio::steady_timer::duration timer_span(Seconds limit) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::clamp(limit, Seconds(0.0), Seconds(86400.0)));
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// One connection attempt with a deadline over everything it does. The
// deadline's handler may run after the coroutine has gone on, so it holds
// the attempt itself; the guard disarms it on every way out, so that a
// finished attempt keeps no timer (and no event loop) waiting.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& executor)
      : socket(executor), wake(executor, asio::steady_timer::time_point::max()), deadline(executor) {}
  tcp::socket socket;
  asio::steady_timer wake;  // the name lookup's wait; never expires by itself
  asio::steady_timer deadline;
  bool expired = false;

  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

struct AttemptGuard {
  std::shared_ptr<Attempt> attempt;
  ~AttemptGuard() {
    attempt->deadline.cancel();
    attempt->close();
  }
};

std::shared_ptr<Attempt> start_attempt(const asio::any_io_executor& executor, Seconds limit) {
  auto attempt = std::make_shared<Attempt>(executor);
  attempt->deadline.expires_after(timer_span(limit));
  attempt->deadline.async_wait([attempt](const boost::system::error_code& ec) {
    if (!ec) {
      attempt->expired = true;
      attempt->wake.cancel();
      attempt->close();
    }
  });
  return attempt;
}

// A name the system could be handed at all: a control character (NUL above
// all, which would cut the name short) makes it unusable.
bool usable_host(std::string_view host) {
  return !host.empty() &&
         std::none_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Whether host:port accepts a TCP connection within `limit`, the name's
// lookup included. Every failure answers false.
asio::awaitable<bool> tcp_reachable(net::NameLookup& lookup, std::string host, int port, Seconds limit) {
  if (port < 0 || port > 65535 || !usable_host(host)) {
    co_return false;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const AttemptGuard guard{start_attempt(executor, limit)};
  Attempt& attempt = *guard.attempt;
  const auto port_number = static_cast<std::uint16_t>(port);

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code not_literal;
  const asio::ip::address literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    endpoints.emplace_back(literal, port_number);
  } else {
    std::optional<net::LookupAnswer> answer = co_await lookup.resolve(host, port_number, attempt.wake);
    if (answer && !answer->error) {
      endpoints = std::move(answer->endpoints);
    }
  }

  bool connected = false;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (attempt.expired) {
      break;
    }
    boost::system::error_code opened;
    attempt.socket.open(endpoint.protocol(), opened);
    if (opened) {
      continue;
    }
    const auto [ec] = co_await attempt.socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec && !attempt.expired) {
      connected = true;
      break;
    }
    attempt.close();
  }
  co_return connected;
}

asio::awaitable<void> probe_node(async::Semaphore& permits, net::NameLookup& lookup, const Node& node, Seconds limit,
                                 char& reachable) {
  const async::Semaphore::Permit permit = co_await permits.acquire();
  const bool opened = co_await tcp_reachable(lookup, node.server, node.port, limit);
  reachable = opened ? 1 : 0;
}

bool over_udp(std::string_view protocol) {
  return std::find(std::begin(UDP_PROTOCOLS), std::end(UDP_PROTOCOLS), protocol) != std::end(UDP_PROTOCOLS);
}

// ---------------------------------------------------------------------------
// The run.

struct Run {
  Run(const asio::any_io_executor& executor, NodeCheck check_in, fs::path exe_in, TestOptions opts_in,
      ProgressCb on_result_in, Clock& clock_in, net::ClientOptions client_options, std::size_t process_permits)
      : check(std::move(check_in)),
        exe(std::move(exe_in)),
        opts(opts_in),
        on_result(std::move(on_result_in)),
        clock(clock_in),
        slots(executor, static_cast<std::size_t>(opts.concurrency)),
        processes(executor, process_permits),
        client(executor, std::move(client_options)) {}

  NodeCheck check;
  fs::path exe;
  TestOptions opts;
  ProgressCb on_result;
  Clock& clock;
  async::Semaphore slots;
  async::Semaphore processes;
  net::HttpClient client;
};

// The progress callback must not take the run down with it.
void report(const Run& run, const Result& result) {
  if (!run.on_result) {
    return;
  }
  try {
    run.on_result(result);
  } catch (const std::exception& e) {
    log().warning("обработчик результата узла %s упал: %s", text::printable(result.name), error_text(e));
  } catch (...) {
    log().warning("обработчик результата узла %s упал", text::printable(result.name));
  }
}

Result reported_failure(const Run& run, const Node& node, std::string error) {
  Result result = failed_result(node, std::move(error), run.clock);
  report(run, result);
  return result;
}

// "{kind}: {message}" of a check that failed in a way nobody foresaw; the
// trace goes to the log.
std::string failure_text(const Node& node, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log().warning("проверка узла %s не удалась: %s", text::printable(node.name), error_trace(e));
    return error_text(e);
  } catch (...) {
    log().warning("проверка узла %s не удалась", text::printable(node.name));
    return "Error: неизвестная ошибка";
  }
}

struct Split {
  std::vector<Node> good;
  std::vector<Node> refused;
};

std::vector<int> numbers_of(const std::vector<std::uint16_t>& ports) {
  return {ports.begin(), ports.end()};
}

// The offline check binds nothing, so any ports will do.
Json placeholder_config(const std::vector<Node>& nodes) {
  std::vector<int> ports(nodes.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ports[i] = static_cast<int>(i) + 1;
  }
  return engine::batch_test_config(nodes, ports);
}

std::pair<std::vector<Node>, std::vector<Node>> halves(std::vector<Node> nodes) {
  const auto middle = nodes.begin() + static_cast<std::ptrdiff_t>(nodes.size() / 2);
  std::vector<Node> first(std::make_move_iterator(nodes.begin()), std::make_move_iterator(middle));
  std::vector<Node> second(std::make_move_iterator(middle), std::make_move_iterator(nodes.end()));
  return {std::move(first), std::move(second)};
}

template <typename T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The nodes the engine's check accepts together, and those it refuses. A
// refusal that names a node takes that node out; one that names none (or
// names the direct outbound after the nodes) halves the nodes until the
// culprit is alone.
asio::awaitable<Split> drop_invalid(const Run& run, std::vector<Node> nodes) {
  Split split{.good = std::move(nodes), .refused = {}};
  bool halve = false;
  while (!split.good.empty()) {
    Json config = placeholder_config(split.good);
    const std::optional<int> named = co_await engine::invalid_outbound(run.exe, std::move(config));
    if (!named) {
      break;
    }
    const int index = *named;
    if (index >= 0 && static_cast<std::size_t>(index) < split.good.size()) {
      const auto culprit = split.good.begin() + index;
      split.refused.push_back(std::move(*culprit));
      split.good.erase(culprit);
      continue;
    }
    if (split.good.size() == 1) {
      split.refused.push_back(std::move(split.good.front()));
      split.good.clear();
      break;
    }
    halve = true;
    break;
  }
  if (!halve) {
    co_return split;
  }
  std::pair<std::vector<Node>, std::vector<Node>> parts = halves(std::move(split.good));
  Split early = co_await drop_invalid(run, std::move(parts.first));
  Split late = co_await drop_invalid(run, std::move(parts.second));
  Split joined{.good = std::move(early.good), .refused = std::move(split.refused)};
  append(joined.good, std::move(late.good));
  append(joined.refused, std::move(early.refused));
  append(joined.refused, std::move(late.refused));
  co_return joined;
}

// One batch's engine and what its nodes found.
struct Batch {
  Run& run;
  const std::vector<Node>& nodes;
  const std::vector<std::uint16_t>& ports;
  bool started = false;
  bool gone_logged = false;
  const engine::EngineWatch* engine = nullptr;  // while its scope runs
  std::vector<std::optional<Result>> results;
};

enum class PortState { Accepts, Refused, Unknown };

// One connection attempt to the engine's local port. Only a refusal tells
// something (a full accept queue makes a connect wait, and a port that
// accepts may be another program's once the engine has died): that the
// engine's listener has closed.
asio::awaitable<PortState> local_port_state(std::uint16_t port) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const AttemptGuard guard{start_attempt(executor, Seconds(engine::PORT_CONNECT_LIMIT))};
  Attempt& attempt = *guard.attempt;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code opened;
  attempt.socket.open(endpoint.protocol(), opened);
  if (opened) {
    co_return PortState::Unknown;
  }
  const auto [ec] = co_await attempt.socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    co_return PortState::Accepts;
  }
  co_return ec == asio::error::connection_refused ? PortState::Refused : PortState::Unknown;
}

// The check of node i through its own port. A cancelled run reports
// nothing, and neither does a check that ended by a cancellation: the
// check's own groups and stoppable waits take the cancellation state they
// were stopped through off this coroutine, so the stop shows only as what
// the check threw. A check that fails otherwise becomes a failed result; a
// result that came after the engine had gone is replaced by one that says
// so: the engine's process has ended, or its port refuses (its listener
// closes a moment before the process counts as ended).
asio::awaitable<void> test_node(Batch& batch, std::size_t i) {
  Run& run = batch.run;
  const Node& node = batch.nodes[i];
  const std::uint16_t port = batch.ports[i];
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  std::optional<Result> checked;
  std::exception_ptr failure;
  try {
    Result result = co_await run.check(run.client, std::move(proxy), node, run.opts, run.slots);
    checked = std::move(result);
  } catch (...) {
    failure = std::current_exception();
  }
  if (async::is_cancellation(failure)) {
    throw async::Cancelled();
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) {
    throw async::Cancelled();
  }
  bool gone = batch.engine->ended();
  if (!gone) {
    const PortState engine_port = co_await local_port_state(port);
    const asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
    if (cancelled(after)) {
      throw async::Cancelled();
    }
    gone = engine_port == PortState::Refused;
  }
  if (gone) {
    if (!std::exchange(batch.gone_logged, true)) {
      log().warning("движок проверки %d узлов (порт %d) завершился до конца их проверки", batch.nodes.size(), port);
    }
    batch.results[i] = failed_result(node, std::string(ENGINE_GONE), run.clock);
  } else if (failure) {
    batch.results[i] = failed_result(node, failure_text(node, failure), run.clock);
  } else {
    batch.results[i] = std::move(checked);
  }
  report(run, *batch.results[i]);
}

asio::awaitable<void> test_nodes(Batch& batch, bool started, const engine::EngineWatch& engine) {
  batch.started = started;
  if (!started) {
    co_return;
  }
  batch.engine = &engine;
  batch.results.resize(batch.nodes.size());
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::TaskGroup group(executor);
  for (std::size_t i = 0; i < batch.nodes.size(); ++i) {
    group.spawn(test_node(batch, i));
  }
  co_await group.wait();
}

// The refused nodes' results first, then the others in batch order; a batch
// whose engine does not come up is tried again as halves, one after the
// other.
asio::awaitable<std::vector<Result>> test_batch(Run& run, std::vector<Node> nodes) {
  Split split = co_await drop_invalid(run, std::move(nodes));
  std::vector<Result> results;
  results.reserve(split.refused.size() + split.good.size());
  for (const Node& node : split.refused) {
    results.push_back(reported_failure(run, node, std::string(BAD_CONFIG)));
  }
  if (split.good.empty()) {
    co_return results;
  }

  const std::vector<std::uint16_t> ports = engine::free_ports(split.good.size());
  Json config = engine::batch_test_config(split.good, numbers_of(ports));
  Batch batch{.run = run, .nodes = split.good, .ports = ports, .started = false, .results = {}};
  const engine::WatchedScope scope = [&batch](bool started, const engine::EngineWatch& engine) {
    return test_nodes(batch, started, engine);
  };
  const auto startup_limit = std::chrono::duration_cast<Clock::Duration>(timer_span(run.opts.startup_timeout));
  co_await engine::running(run.exe, std::move(config), ports.back(), startup_limit, run.clock, scope);

  if (batch.started) {
    for (std::optional<Result>& result : batch.results) {
      if (!result) {
        throw async::Cancelled();  // its check was stopped: so is the run
      }
      results.push_back(std::move(*result));
    }
    co_return results;
  }
  if (split.good.size() == 1) {
    log().warning("движок с одним узлом %s не открыл порт", text::printable(split.good.front().name));
    results.push_back(reported_failure(run, split.good.front(), std::string(BAD_CONFIG)));
    co_return results;
  }
  log().info("движок с %d узлами не открыл порт: делю пополам", split.good.size());
  std::pair<std::vector<Node>, std::vector<Node>> parts = halves(std::move(split.good));
  std::vector<Result> early = co_await test_batch(run, std::move(parts.first));
  std::vector<Result> late = co_await test_batch(run, std::move(parts.second));
  append(results, std::move(early));
  append(results, std::move(late));
  co_return results;
}

asio::awaitable<void> test_part(Run& run, std::vector<Node> part, std::vector<Result>& into) {
  const async::Semaphore::Permit permit = co_await run.processes.acquire();
  std::vector<Result> results = co_await test_batch(run, std::move(part));
  into = std::move(results);
}

std::vector<std::vector<Node>> parts_of(std::vector<Node> nodes, std::size_t size) {
  std::vector<std::vector<Node>> parts;
  parts.reserve((nodes.size() + size - 1) / size);
  for (std::size_t start = 0; start < nodes.size(); start += size) {
    const auto from = nodes.begin() + static_cast<std::ptrdiff_t>(start);
    const auto to = nodes.begin() + static_cast<std::ptrdiff_t>(std::min(start + size, nodes.size()));
    parts.emplace_back(std::make_move_iterator(from), std::make_move_iterator(to));
  }
  return parts;
}

}  // namespace

asio::awaitable<std::vector<Node>> filter_reachable_with(net::NameLookup::LookupFunction look_up,
                                                         std::vector<Node> nodes, int concurrency, Seconds timeout) {
  if (nodes.empty()) {
    co_return nodes;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::NameLookup lookup(executor, std::move(look_up));
  async::Semaphore permits(executor, static_cast<std::size_t>(std::max(1, concurrency)));
  std::vector<char> reachable(nodes.size(), 0);
  async::TaskGroup group(executor);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (over_udp(nodes[i].protocol)) {
      reachable[i] = 1;  // a TCP connect says nothing about them
    } else {
      group.spawn(probe_node(permits, lookup, nodes[i], timeout, reachable[i]));
    }
  }
  std::exception_ptr failure;
  try {
    co_await group.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  lookup.close();
  if (failure) {
    std::rethrow_exception(failure);
  }
  std::vector<Node> kept;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (reachable[i] != 0) {
      kept.push_back(std::move(nodes[i]));
    }
  }
  log().info("доступны по TCP %d узлов из %d", kept.size(), nodes.size());
  co_return kept;
}

asio::awaitable<std::vector<Node>> filter_reachable(std::vector<Node> nodes, int concurrency, Seconds timeout) {
  std::vector<Node> kept =
      co_await filter_reachable_with(net::NameLookup::system_lookup, std::move(nodes), concurrency, timeout);
  co_return kept;
}

asio::awaitable<std::vector<Result>> test_all_with(NodeCheck check, fs::path exe, std::vector<Node> nodes,
                                                   TestOptions opts, ProgressCb on_result, const Environment& env,
                                                   Clock& clock) {
  if (nodes.empty()) {
    co_return std::vector<Result>{};
  }
  opts.concurrency = std::max(1, opts.concurrency);
  opts.batch_size = std::max(1, opts.batch_size);
  const std::size_t process_permits = static_cast<std::size_t>(std::max(1, opts.concurrency / opts.batch_size) + 1);
  net::ClientOptions client_options;
  client_options.connector.limit = 2 * static_cast<std::size_t>(opts.concurrency);
  client_options.connector.reuse = net::ConnectionReuse::CloseEach;
  client_options.connector.tls = net::trust_for(env.ca_bundle);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Run run(executor, std::move(check), std::move(exe), opts, std::move(on_result), clock, std::move(client_options),
          process_permits);
  const std::size_t total = nodes.size();
  std::vector<std::vector<Node>> parts = parts_of(std::move(nodes), static_cast<std::size_t>(opts.batch_size));
  log().info("проверка %d узлов: партий %d, движков сразу не больше %d", total, parts.size(), process_permits);

  std::vector<std::size_t> part_sizes;
  part_sizes.reserve(parts.size());
  for (const std::vector<Node>& part : parts) {
    part_sizes.push_back(part.size());
  }
  std::vector<std::vector<Result>> part_results(parts.size());
  async::TaskGroup group(executor);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    group.spawn(test_part(run, std::move(parts[k]), part_results[k]));
  }
  std::exception_ptr failure;
  try {
    co_await group.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  run.client.close();
  if (failure) {
    std::rethrow_exception(failure);
  }
  std::vector<Result> results;
  results.reserve(total);
  for (std::size_t k = 0; k < part_results.size(); ++k) {
    if (part_results[k].size() != part_sizes[k]) {
      throw async::Cancelled();  // a part ended by a stop of one of its checks
    }
    append(results, std::move(part_results[k]));
  }
  const auto alive = std::count_if(results.begin(), results.end(), [](const Result& r) { return r.alive; });
  log().info("проверено узлов: %d, живых: %d", results.size(), alive);
  co_return results;
}

asio::awaitable<std::vector<Result>> test_all(fs::path exe, std::vector<Node> nodes, TestOptions opts,
                                              ProgressCb on_result, const Environment& env, Clock& clock) {
  const NodeCheck node_check = [&env, &clock](net::HttpClient& client, std::string proxy, Node node,
                                              const TestOptions& options, async::Semaphore& slots) {
    return check(client, std::move(proxy), std::move(node), options, slots, env, clock);
  };
  std::vector<Result> results =
      co_await test_all_with(node_check, std::move(exe), std::move(nodes), opts, std::move(on_result), env, clock);
  co_return results;
}

}  // namespace brisvane::tester
