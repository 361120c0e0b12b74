/*
 * Serves the engine's configuration as a local proxy. The constructor turns the options into rules
 * and a table of ways by tag, start() opens the mixed listeners and the worker loops, and accepted
 * connections are served on those loops. For a destination, route() gives a tag or a refusal, and
 * resolve() follows that tag through the groups to an outbound. Node outbounds share one v2ray
 * child, each behind its own local port; the main loop starts and watches the child, while
 * sessions on the workers wait for its state to change.
 */
#include "engine_run.h"

#include "port_turns.h"
#include "runtime.h"
#include "v2ray_config.h"
#include "v2ray_program.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <istream>

namespace brisvane::lab {
namespace {

// A missing key, or an object that is no object, gives a shared empty object, so calls can be
// nested and loops over the result run zero times. Otherwise the reference points into the
// argument, which must outlive it.
const Json& member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  if (!object.is_object()) {
    return empty;
  }
  auto found = object.find(key);
  return found != object.end() ? *found : empty;
}

// Absent, of another type and empty all come back as "", so callers need only one test before
// using a default.
std::string text(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A lone string works as well as a list, since iterating a scalar in nlohmann json visits the
// value itself once. Items that are not strings are skipped.
std::vector<std::string> texts(const Json& object, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : member(object, key)) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::string lower(std::string value) {
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value;
}

// Durations arrive as integer nanoseconds, so three minutes is 180000000000. Zero and negative
// values take the fallback too.
std::chrono::nanoseconds duration_of(const Json& object, const char* key, std::chrono::nanoseconds fallback) {
  const Json& value = member(object, key);
  if (value.is_number_integer() && value.get<std::int64_t>() > 0) {
    return std::chrono::nanoseconds(value.get<std::int64_t>());
  }
  return fallback;
}

// Match conditions the stand-in cannot evaluate: it does not sniff, look up
// processes or networks, or read rule sets. A rule that uses one never matches.
constexpr std::array<std::string_view, 30> UNEVALUATED = {"protocol",
                                                          "auth_user",
                                                          "client",
                                                          "domain_regex",
                                                          "geosite",
                                                          "source_geoip",
                                                          "geoip",
                                                          "source_ip_cidr",
                                                          "source_ip_is_private",
                                                          "source_port",
                                                          "source_port_range",
                                                          "process_name",
                                                          "process_path",
                                                          "process_path_regex",
                                                          "package_name",
                                                          "user",
                                                          "user_id",
                                                          "clash_mode",
                                                          "network_type",
                                                          "network_is_expensive",
                                                          "network_is_constrained",
                                                          "wifi_ssid",
                                                          "wifi_bssid",
                                                          "interface_address",
                                                          "network_interface_address",
                                                          "default_interface_address",
                                                          "preferred_by",
                                                          "rule_set",
                                                          "rule_set_ip_cidr_match_source",
                                                          "rule_set_ipcidr_match_source"};

// Tells a condition that is really used from one merely written down: null, false, an empty list
// and an empty string do not count. A number counts even when it is 0.
bool set(const Json& value) {
  return !(value.is_null() || (value.is_boolean() && !value.get<bool>()) || (value.is_array() && value.empty()) ||
           (value.is_string() && value.get<std::string>().empty()));
}

}  // namespace

Destination Destination::of(std::string host, std::uint16_t port) {
  Destination out;
  out.host = std::move(host);
  out.port = port;
  // Parsed from out.host because the parameter has just been moved from. A name leaves `ip` empty,
  // and the rules use that to choose between name and address conditions.
  auto parsed = parse_addr(out.host);
  if (parsed) {
    out.ip = *parsed.value;
  }
  return out;
}

// IPv6 needs brackets to keep its colons apart from the port's: host "::1" with port 443 gives
// "[::1]:443".
std::string Destination::text() const {
  if (ip && ip->v6) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

// One routing rule, filled once by from() and then only read by matches(). Conditions of different
// kinds must all hold, while the values within one kind are alternatives. A logical rule uses its
// sub-rules instead of conditions of its own.
struct Engine::Rule {
  enum class Action { Route, Reject, Direct, Continue };
  bool logical = false;
  bool and_mode = true;
  std::vector<std::unique_ptr<Rule>> rules;
  bool invert = false;
  bool evaluable = true;
  std::vector<std::string> inbound;
  std::vector<std::string> network;
  std::vector<int> ip_version;
  // Names and addresses form one kind: with both a domain and an ip_cidr given, a hit on either is
  // enough. This says whether the group was given at all.
  bool address_group = false;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<IpPrefix> ip_cidr;
  bool ip_is_private = false;
  // Lowest and highest port, both included; a single port is stored as a pair of equal numbers.
  std::vector<std::pair<int, int>> ports;
  Action action = Action::Route;
  std::string outbound;

  static std::unique_ptr<Rule> from(const Json& json) {
    auto rule = std::make_unique<Rule>();
    rule->invert = member(json, "invert").is_boolean() && member(json, "invert").get<bool>();
    std::string action = text(json, "action");
    if (action == "reject" || action == "hijack-dns") {
      rule->action = Action::Reject;  // no DNS module here: a hijacked query is refused
    } else if (action == "direct") {
      rule->action = Action::Direct;
    } else if (action == "sniff" || action == "route-options" || action == "resolve") {
      rule->action = Action::Continue;
    } else {
      // Anything else, an absent action included, is an ordinary route to the named outbound.
      rule->outbound = text(json, "outbound");
    }
    // Returns before the plain conditions are read, as matches() does not look at them in a
    // logical rule. The sub-rules are parsed whole, but only their conditions count: the action
    // comes from the outermost rule.
    if (text(json, "type") == "logical") {
      rule->logical = true;
      rule->and_mode = text(json, "mode") != "or";
      for (const auto& sub : member(json, "rules")) {
        rule->rules.push_back(from(sub));
      }
      return rule;
    }
    for (const auto& item : json.items()) {
      // The key alone is not enough: "rule_set_ip_cidr_match_source": false leaves the rule
      // usable.
      if (std::find(UNEVALUATED.begin(), UNEVALUATED.end(), item.key()) != UNEVALUATED.end() && set(item.value())) {
        rule->evaluable = false;
      }
    }
    rule->inbound = texts(json, "inbound");
    rule->network = texts(json, "network");
    for (const auto& v : member(json, "ip_version")) {
      rule->ip_version.push_back(v.get<int>());
    }
    if (member(json, "ip_version").is_number_integer()) {
      rule->ip_version.push_back(member(json, "ip_version").get<int>());
    }
    for (const auto& d : texts(json, "domain")) {
      rule->domain.push_back(lower(d));
    }
    for (const auto& d : texts(json, "domain_suffix")) {
      rule->domain_suffix.push_back(lower(d));
    }
    for (const auto& d : texts(json, "domain_keyword")) {
      rule->domain_keyword.push_back(lower(d));
    }
    for (const auto& cidr : texts(json, "ip_cidr")) {
      if (cidr.find('/') != std::string::npos) {
        if (auto prefix = parse_prefix(cidr)) {
          rule->ip_cidr.push_back(*prefix.value);
        }
      } else if (auto address = parse_addr(cidr)) {
        rule->ip_cidr.push_back({*address.value, address.value->v6 ? 128 : 32});
      }
    }
    rule->ip_is_private = member(json, "ip_is_private").is_boolean() && member(json, "ip_is_private").get<bool>();
    // Derived from the parsed lists, so it has to come after they are filled.
    rule->address_group = !rule->domain.empty() || !rule->domain_suffix.empty() || !rule->domain_keyword.empty() ||
                          !rule->ip_cidr.empty() || rule->ip_is_private;
    for (const auto& port : member(json, "port")) {
      rule->ports.emplace_back(port.get<int>(), port.get<int>());
    }
    for (const auto& range : texts(json, "port_range")) {
      // Either end may be left out: "1000:2000" gives 1000 to 2000, ":80" gives 0 to 80, and
      // "1000:" gives 1000 to 65535. Without a colon both ends are the same number.
      auto colon = range.find(':');
      std::string from_text = range.substr(0, colon);
      std::string to_text = colon == std::string::npos ? from_text : range.substr(colon + 1);
      int from_port = from_text.empty() ? 0 : std::atoi(from_text.c_str());
      int to_port = to_text.empty() ? 65535 : std::atoi(to_text.c_str());
      rule->ports.emplace_back(from_port, to_port);
    }
    return rule;
  }

  [[nodiscard]] bool matches(const std::string& in, const Destination& destination, Network net) const {
    if (logical) {
      // Starts from the neutral value of the mode: true for "and", false for "or". Without
      // sub-rules an "and" therefore holds and an "or" does not.
      bool result = and_mode;
      for (const auto& sub : rules) {
        bool m = sub->matches(in, destination, net);
        result = and_mode ? (result && m) : (result || m);
      }
      return result != invert;
    }
    // Decided before `invert` is applied; otherwise an inverted rule with an unknown condition
    // would match everything. Within a logical rule it counts as a plain false.
    if (!evaluable) {
      return false;
    }
    // A rule without conditions stays true and so catches all traffic, unless it is inverted.
    bool ok = true;
    if (!inbound.empty()) {
      ok = ok && std::find(inbound.begin(), inbound.end(), in) != inbound.end();
    }
    if (!network.empty()) {
      std::string name = net == Network::Tcp ? "tcp" : "udp";
      ok = ok && std::find(network.begin(), network.end(), name) != network.end();
    }
    if (!ip_version.empty()) {
      // A name has no IP version yet and gets 0, which matches neither 4 nor 6.
      int version = destination.ip ? (destination.ip->v6 ? 6 : 4) : 0;
      ok = ok && std::find(ip_version.begin(), ip_version.end(), version) != ip_version.end();
    }
    if (address_group) {
      bool any = false;
      // Names are compared with names and addresses with addresses. Nothing is looked up here, so
      // a destination given by name does not match an ip_cidr, even if it would resolve into it.
      if (!destination.ip) {
        std::string host = lower(destination.host);
        for (const auto& d : domain) {
          any = any || host == d;
        }
        for (const auto& suffix : domain_suffix) {
          // A leading dot makes no difference: "example.com" and ".example.com" both match
          // example.com and a.example.com. The dot put back before comparing the end keeps
          // badexample.com out.
          std::string bare = suffix.starts_with(".") ? suffix.substr(1) : suffix;
          any = any || host == bare || host.ends_with("." + bare);
        }
        for (const auto& keyword : domain_keyword) {
          any = any || host.find(keyword) != std::string::npos;
        }
      } else {
        for (const auto& prefix : ip_cidr) {
          any = any || prefix_contains(prefix, *destination.ip);
        }
        any = any || (ip_is_private && is_private_address(*destination.ip));
      }
      ok = ok && any;
    }
    if (!ports.empty()) {
      bool any = false;
      for (const auto& [low, high] : ports) {
        any = any || (destination.port >= low && destination.port <= high);
      }
      ok = ok && any;
    }
    return ok != invert;
  }
};

// Only builds the tables and opens no socket; that is left to start(). Outbounds are read first
// because the first of them becomes the default. Without outbounds the first endpoint does, then
// "direct", and a route's "final" replaces whichever was chosen.
Engine::Engine(asio::io_context& io, const Json& options, EngineLog& log) : io_(io), log_(log) {
  const Json& outbounds = member(options, "outbounds");
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    add_outbound(outbounds[i], i);
  }
  const Json& endpoints = member(options, "endpoints");
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    auto way = std::make_unique<Way>();
    // An entry without a tag goes by its index, so the third one is reached as "2".
    way->tag = text(endpoints[i], "tag").empty() ? std::to_string(i) : text(endpoints[i], "tag");
    way->type = text(endpoints[i], "type");
    way->dead_reason = "endpoint " + way->type;
    if (default_tag_.empty() && outbounds.empty()) {
      default_tag_ = way->tag;
    }
    // std::move is only a cast here: the tag is read before the assignment empties `way`. A tag
    // that is already in the table gets its entry replaced.
    ways_[way->tag] = std::move(way);
  }
  // The "direct" action of a rule and the last default both name this tag, so it must exist. A
  // configured entry with the same tag is kept as it is.
  if (!ways_.contains("direct")) {
    auto way = std::make_unique<Way>();
    way->kind = Way::Kind::Direct;
    way->tag = "direct";
    way->type = "direct";
    ways_["direct"] = std::move(way);
  }
  if (default_tag_.empty()) {
    default_tag_ = "direct";
  }
  std::string final_tag = text(member(options, "route"), "final");
  if (!final_tag.empty()) {
    default_tag_ = final_tag;
  }
  for (const auto& rule : member(member(options, "route"), "rules")) {
    rules_.push_back(Rule::from(rule));
  }
  const Json& inbounds = member(options, "inbounds");
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    std::string tag = text(inbounds[i], "tag").empty() ? std::to_string(i) : text(inbounds[i], "tag");
    if (text(inbounds[i], "type") != "mixed") {
      // The TUN data plane and the other inbound kinds are not served.
      log_.write(Level::Warn,
                 fmt::format("inbound/{}[{}]: not served by the stand-in", text(inbounds[i], "type"), tag));
      continue;
    }
    std::string listen = text(inbounds[i], "listen");
    const Json& port = member(inbounds[i], "listen_port");
    inbounds_.push_back(
        {tag, listen.empty() ? "0.0.0.0" : listen, static_cast<std::uint16_t>(port.is_number() ? port.get<int>() : 0)});
  }
}

// Destroying a thread that is still joinable ends the program, so the workers must be joined by
// now. After an earlier stop() this does nothing.
Engine::~Engine() {
  stop();
}

void Engine::add_outbound(const Json& outbound, std::size_t index) {
  auto way = std::make_unique<Way>();
  way->tag = text(outbound, "tag").empty() ? std::to_string(index) : text(outbound, "tag");
  way->type = text(outbound, "type");
  const Json& network = member(outbound, "network");
  // Without a list both flags keep the values a new Way has. With one, only the networks named
  // stay on: ["tcp"] turns udp off.
  if (network.is_array() && !network.empty()) {
    way->tcp = std::find(network.begin(), network.end(), "tcp") != network.end();
    way->udp = std::find(network.begin(), network.end(), "udp") != network.end();
  }
  if (default_tag_.empty()) {
    default_tag_ = way->tag;
  }
  if (way->type == "direct") {
    way->kind = Way::Kind::Direct;
  } else if (way->type == "block") {
    way->kind = Way::Kind::Block;
  } else if (way->type == "selector") {
    way->kind = Way::Kind::Selector;
    way->members = texts(outbound, "outbounds");
    // Without a default the first member is chosen. front() requires a list with at least one
    // member.
    way->selected = text(outbound, "default").empty() ? way->members.front() : text(outbound, "default");
  } else if (way->type == "urltest") {
    way->kind = Way::Kind::UrlTest;
    way->members = texts(outbound, "outbounds");
    std::string url = text(outbound, "url");
    const Json& tolerance = member(outbound, "tolerance");
    way->urltest = std::make_unique<UrlTestGroup>(
        *this, way->tag, way->members, url.empty() ? "https://www.gstatic.com/generate_204" : url,
        duration_of(outbound, "interval", std::chrono::minutes(3)),
        std::chrono::milliseconds(tolerance.is_number() && tolerance.get<int>() > 0 ? tolerance.get<int>() : 50),
        duration_of(outbound, "idle_timeout", std::chrono::minutes(30)));
  } else {
    std::string reason;
    // Gives either v2ray's form of the outbound or the reason there is none. The translated ones
    // are collected by tag, and start_v2ray() later gives each a local port.
    auto v2ray = v2ray_outbound(outbound, reason);
    if (v2ray) {
      way->kind = Way::Kind::Node;
      v2ray_outbounds_[way->tag] = *v2ray;
    } else {
      // A dead outbound stays in the table, so that rules and groups naming it still resolve to an
      // entry that carries the reason.
      way->kind = Way::Kind::Dead;
      way->dead_reason = reason;
      log_.write(Level::Warn, fmt::format("{}: carries no traffic in the stand-in ({})", way->name(), reason));
    }
  }
  ways_[way->tag] = std::move(way);
}

// Returns the engine's error text if a listener cannot be opened. Trouble with v2ray is only
// logged, because direct and blocked traffic work without it. Workers come before the listeners,
// so that accepted sockets have loops to go to.
std::optional<std::string> Engine::start() {
  // hardware_concurrency() may return 0 when the number is unknown; the clamp makes that 1 and
  // caps large machines at 4.
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  for (std::size_t i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    // The work guard keeps run() from returning while the loop has nothing to do, as it has before
    // its first connection.
    worker->work.emplace(worker->io.get_executor());
    // The pointer stays valid when the Worker goes into the vector, since only the unique_ptr
    // moves and not the loop it owns.
    worker->thread = std::thread([io = &worker->io] { io->run(); });
    workers_.push_back(std::move(worker));
  }
  for (const auto& inbound : inbounds_) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(inbound.listen, ec);
    if (ec) {
      return fmt::format("start inbound/mixed[{}]: bad listen address {}", inbound.tag, inbound.listen);
    }
    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    tcp::endpoint endpoint(address, inbound.port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
      // Allows binding again right after a restart, while old connections on the port are still in
      // TIME_WAIT.
      acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      acceptor->bind(endpoint, ec);
    }
    if (!ec) {
      acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      return fmt::format("start inbound/mixed[{}]: listen tcp {}: {}", inbound.tag,
                         Destination::of(inbound.listen, inbound.port).text(), ec.message());
    }
    ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    // Shared with the coroutine below: stop() closes the acceptor through this list, and that ends
    // the pending accept.
    acceptors_.push_back(acceptor);
    log_.write(Level::Info, fmt::format("inbound/mixed[{}]: tcp server started at {}", inbound.tag,
                                        Destination::of(inbound.listen, inbound.port).text()));
    asio::co_spawn(io_, accept_loop(acceptor, inbound.tag), asio::detached);
  }
  if (!v2ray_outbounds_.empty()) {
    const std::optional<std::string> installed = find_program("v2ray");
    if (!installed) {
      v2ray_state_ = V2rayState::Failed;
      log_.write(Level::Error, "v2ray not found on PATH: node outbounds carry no traffic");
    } else {
      // Debian's v2ray, run as it is by an ordinary user, would lose the death signal.
      const V2rayProgram program = runnable_v2ray(*installed);
      if (!program.problem.empty()) {
        log_.write(Level::Warn, "v2ray may outlive the stand-in: " + program.problem);
      }
      v2ray_program_ = program.path.string();
      start_v2ray();
    }
  }
  return std::nullopt;
}

// Can be called repeatedly; only the first call acts. The flag is set before anything is closed,
// so that accept_loop() and watch_v2ray() take what follows as the end and neither retry nor start
// v2ray again.
void Engine::stop() {
  if (stopping_) {
    return;
  }
  stopping_ = true;
  for (auto& acceptor : acceptors_) {
    boost::system::error_code ec;
    acceptor->close(ec);
  }
  if (v2ray_) {
    kill_child(*v2ray_);
    // The wait collects the killed child, so that no zombie stays behind and its pid is no longer
    // in use by it.
    wait_child(*v2ray_);
    v2ray_.reset();
  }
  remove_private_folder();
  // All loops are told to stop before the first join, so the threads wind down together rather
  // than one after another. io.stop() drops pending handlers without running them.
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->io.stop();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) {
      worker->thread.join();
    }
  }
}

// Hands out the loops in turn: with four workers 0, 1, 2, 3, 0 and so on. Before the workers
// exist, the main loop serves.
asio::io_context& Engine::next_worker() {
  if (workers_.empty()) {
    return io_;
  }
  return workers_[next_worker_++ % workers_.size()]->io;
}

asio::awaitable<void> Engine::accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string tag) {
  while (!stopping_) {
    // The accept runs on the main loop, but the new socket is bound to a worker's loop, where its
    // session then stays.
    auto [ec, socket] = co_await acceptor->async_accept(next_worker(), use_tuple);
    if (ec) {
      // Closing the acceptor in stop() ends the wait with operation_aborted.
      if (ec == asio::error::operation_aborted || stopping_) {
        co_return;
      }
      // Out of descriptors and the like: try again shortly instead of spinning.
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      [[maybe_unused]] auto [pause_ec] = co_await pause.async_wait(use_tuple);
      continue;
    }
    // Small writes go out at once instead of waiting to be merged. A failure here is ignored, as
    // the connection works without it.
    socket.set_option(tcp::no_delay(true), ec);
    // Taken before the call, because the order in which arguments are evaluated is not fixed and
    // the socket is moved in the same call.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_mixed(*this, std::move(socket), tag), asio::detached);
  }
}

// An empty result has two meanings that `matched` tells apart: false means go on to the next rule,
// true means refuse. A rule that only continues, such as "sniff", is reported as not matched even
// if its conditions hold.
std::optional<std::string> Engine::rule_decision(const Rule& rule, const std::string& inbound,
                                                 const Destination& destination, Network network, bool& matched) const {
  matched = rule.matches(inbound, destination, network);
  if (!matched || rule.action == Rule::Action::Continue) {
    matched = false;
    return std::nullopt;
  }
  if (rule.action == Rule::Action::Reject) {
    return std::nullopt;
  }
  if (rule.action == Rule::Action::Direct) {
    return std::string("direct");
  }
  return rule.outbound;
}

// The first rule that decides wins, so their order matters. An empty result is a refusal; if no
// rule decides, the default tag is returned. The index in the log counts skipped rules too: a
// reject after a sniff rule is match[1].
std::optional<std::string> Engine::route(const std::string& inbound, const Destination& destination,
                                         Network network) const {
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    bool matched = false;
    auto decision = rule_decision(*rules_[i], inbound, destination, network, matched);
    if (matched) {
      if (log_.enabled(Level::Debug)) {
        log_.write(Level::Debug, fmt::format("router: match[{}] => {}", i, decision ? *decision : "reject"));
      }
      return decision;
    }
  }
  return default_tag_;
}

// Follows groups to a real outbound within eight lookups: selector, urltest, node takes three.
// Groups that point at each other run out of lookups and give null, as an unknown tag does. find()
// is used because operator[] would insert into a map that other threads read.
const Way* Engine::resolve(const std::string& tag) {
  std::string current = tag;
  for (int depth = 0; depth < 8; ++depth) {
    auto found = ways_.find(current);
    if (found == ways_.end()) {
      return nullptr;
    }
    Way& way = *found->second;
    if (way.kind == Way::Kind::UrlTest) {
      current = way.urltest->select();
    } else if (way.kind == Way::Kind::Selector) {
      current = way.selected;
    } else {
      return &way;
    }
  }
  return nullptr;
}

// --- v2ray ------------------------------------------------------------------

namespace {

// Ports for v2ray's socks inbounds (TCP and UDP), from below the range the
// system hands out for port 0, where outgoing connections take their local
// ports too, and below the 8192 ports under it where a caller such as the
// application finds the mixed ports and frees them just before this process
// binds them (its batch engines' range, engine::BATCH_PORT_SPAN). Below
// both, stand-ins take turns.
std::vector<std::uint16_t> v2ray_ports(std::size_t count) {
  int ephemeral_low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int high = 0;
    // Both numbers have to be read; a half-read line falls back to the usual lower end.
    if (std::fscanf(range, "%d %d", &ephemeral_low, &high) != 2) {
      ephemeral_low = 32768;
    }
    std::fclose(range);
  }
  constexpr int LOWEST = 10000;
  constexpr int CALLERS_PORTS = 8192;
  const int highest = ephemeral_low - CALLERS_PORTS;
  // Asks for at least eight candidate ports per node. With the usual 32768, highest is 24576,
  // which leaves 14576 ports and room for 1822 nodes. It also rejects a low range start, where
  // highest would be negative and not fit the casts below.
  if (highest - LOWEST < static_cast<int>(count) * 8) {
    return {};
  }
  return take_ports("/tmp/brisvane-lab-engine.ports",
                    {static_cast<std::uint16_t>(LOWEST), static_cast<std::uint16_t>(highest)}, count, true);
}

}  // namespace

// Runs on the main thread, from start() or from the watcher, since the child's death signal is
// tied to the thread that forks it. Each failure sets Failed first and then wakes the waiters, so
// that they see the final state.
void Engine::start_v2ray() {
  ++v2ray_starts_;
  v2ray_state_ = V2rayState::Starting;
  std::vector<CarriedOutbound> carried;
  auto ports = v2ray_ports(v2ray_outbounds_.size());
  if (ports.size() < v2ray_outbounds_.size()) {
    v2ray_state_ = V2rayState::Failed;
    log_.write(Level::Error, "no free local ports for v2ray");
    wake_v2ray_waiters();
    return;
  }
  std::size_t next_port = 0;
  for (const auto& item : v2ray_outbounds_.items()) {
    std::uint16_t port = ports[next_port++];
    ways_.at(item.key())->v2ray_port = port;  // at(): sessions read the map at the same time
    carried.push_back({item.key(), item.value(), port});
  }
  // A start that did not get as far as "started" leaves its folder behind, and private_folder_ can
  // remember only one.
  remove_private_folder();
  if (v2ray_starts_ == 1) {
    sweep_private_folders();
  }
  // The name carries the owner's pid, so that a later stand-in can sweep the
  // folder of one killed before its v2ray had read the configuration.
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("brisvane-lab-engine-" + std::to_string(getpid()) + "-XXXXXX"))
          .string();
  // mkdtemp writes the chosen suffix into the pattern itself and creates the folder for this user
  // only.
  if (mkdtemp(pattern.data()) == nullptr) {
    v2ray_state_ = V2rayState::Failed;
    log_.write(Level::Error, "cannot create a private folder for v2ray's configuration");
    wake_v2ray_waiters();
    return;
  }
  private_folder_ = pattern;
  auto config_path = private_folder_ / "v2ray.json";
  std::string config = v2ray_config(carried).dump();
  // The file holds the node credentials, hence mode 0600. O_EXCL makes the open fail if something
  // already has that name.
  int fd = ::open(config_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  // A partial write counts as a failure, as v2ray would read a truncated configuration.
  bool written = fd >= 0 && ::write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
  if (fd >= 0) {
    ::close(fd);
  }
  std::string error;
  std::optional<Child> child;
  if (written) {
    child = spawn_child(*v2ray_program_, {"-config", config_path.string()}, error);
  }
  if (!child) {
    v2ray_state_ = V2rayState::Failed;
    log_.write(Level::Error, "cannot start v2ray: " + (written ? error : std::string("config not written")));
    remove_private_folder();
    wake_v2ray_waiters();
    return;
  }
  v2ray_ = child;
  // The descriptor now owns the pipe's read end and closes it when the watcher lets go of it.
  auto output = std::make_shared<asio::posix::stream_descriptor>(io_, child->output_fd);
  asio::co_spawn(io_, watch_v2ray(output), asio::detached);
}

// Follows one v2ray process from its first line of output to its end. The pipe closing is the sign
// that the process is gone, after which it is collected and, within the limit, started again with
// a watcher of its own.
asio::awaitable<void> Engine::watch_v2ray(std::shared_ptr<asio::posix::stream_descriptor> output) {
  asio::streambuf buffer;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(*output, buffer, '\n', use_tuple);
    if (ec) {
      break;
    }
    // One read may bring several lines. Only the first is taken out, and the rest stay in the
    // buffer for the next round.
    std::istream lines(&buffer);
    std::string line;
    std::getline(lines, line);
    if (log_.enabled(Level::Debug)) {
      log_.write(Level::Debug, "v2ray: " + line);
    }
    // This line is the only sign of readiness. Until it appears, sessions wait in
    // wait_for_v2ray().
    if (v2ray_state_ == V2rayState::Starting && line.find("started") != std::string::npos) {
      v2ray_state_ = V2rayState::Ready;
      // v2ray has read its configuration; the node credentials need not stay on disk.
      remove_private_folder();
      wake_v2ray_waiters();
    }
  }
  // stop() has already killed and collected the child, so its pid must not be used again.
  if (stopping_ || !v2ray_) {
    co_return;
  }
  // Its output has closed: it is ending, or ends now.
  kill_child(*v2ray_);
  wait_child(*v2ray_);
  v2ray_.reset();
  bool was_ready = v2ray_state_ == V2rayState::Ready;
  log_.write(Level::Error, was_ready ? "v2ray exited" : "v2ray did not start");
  // The count covers the whole run and is not reset once v2ray is ready: the first two ends lead
  // to a new start, the third to Failed. Waiters are not woken for a restart, as the state is
  // Starting again and they still need the outcome.
  if (v2ray_starts_ < 3) {
    start_v2ray();  // a port taken in between, most likely: once more with new ones
  } else {
    v2ray_state_ = V2rayState::Failed;
    remove_private_folder();
    wake_v2ray_waiters();
  }
}

// On the caller's loop; the main loop wakes the waiters when the state changes.
asio::awaitable<bool> Engine::wait_for_v2ray() {
  auto executor = co_await asio::this_coro::executor;
  // One deadline for the whole wait, restarts of v2ray included, and not ten seconds per round.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (v2ray_state_ == V2rayState::Starting && std::chrono::steady_clock::now() < deadline) {
    auto wake = std::make_shared<asio::steady_timer>(executor, deadline);
    {
      std::lock_guard lock(waiters_mutex_);
      // The state is set before wake_v2ray_waiters() takes the lock. So either this test sees the
      // change, or the timer is in the list by the time the list is walked.
      if (v2ray_state_ != V2rayState::Starting) {
        break;  // the change came between the test and here
      }
      v2ray_waiters_.push_back(wake);
    }
    // Expiry and cancellation both just end the wait; the loop condition then looks at the state
    // again. The lock above is released first, so it is not held while suspended.
    [[maybe_unused]] auto [ec] = co_await wake->async_wait(use_tuple);
    std::lock_guard lock(waiters_mutex_);
    std::erase(v2ray_waiters_, wake);
  }
  // False stands for a failed start as well as for a timeout.
  co_return v2ray_state_ == V2rayState::Ready;
}

void Engine::wake_v2ray_waiters() {
  std::lock_guard lock(waiters_mutex_);
  for (const auto& waiter : v2ray_waiters_) {
    // A timer must not be used from two threads at once, so the cancel is posted to the waiter's
    // own loop. There it runs only after the coroutine has suspended, so it finds the wait
    // pending. Waiters take themselves off the list.
    asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
  }
}

void Engine::sweep_private_folders() {
  std::error_code ec;
  const std::string prefix = "brisvane-lab-engine-";
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !entry.is_directory(ec)) {
      continue;
    }
    // atoi stops at the dash after the number: "brisvane-lab-engine-4711-Ab12Cd" gives 4711. A
    // name without a number gives 0 and is left alone.
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + prefix.size()));
    // A pid may have been reused, so being alive is not enough: the folder is kept only while its
    // owner runs this same program.
    if (owner > 0 && owner != getpid() && !same_program_running(owner)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

void Engine::remove_private_folder() {
  if (!private_folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(private_folder_, ec);
    // Clearing the path turns later calls into no-ops; readiness, restart and stop() each call
    // this.
    private_folder_.clear();
  }
}

// --- The command ------------------------------------------------------------

int run_engine(const Json& options, bool disable_color) {
  ::signal(SIGPIPE, SIG_IGN);
  auto started = std::chrono::steady_clock::now();
  // The hint 1 says that a single thread runs this loop, the one that also starts v2ray.
  asio::io_context io(1);
  std::string log_error;
  // Declared before the engine, which keeps a reference to it.
  EngineLog log(member(options, "log"), disable_color, log_error);
  if (!log_error.empty()) {
    fatal(disable_color, log_error);
  }
  Engine engine(io, options, log);
  if (auto error = engine.start()) {
    fatal(disable_color, "start service: " + *error);
  }
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log.write(Level::Info, fmt::format("sing-box started ({:.2f}s)", elapsed));
  asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  // Waits for one signal only. Capturing by reference works because this function does not return:
  // it ends in _Exit with the locals still in place.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) {
      log.write(Level::Info, "sing-box closing");
      engine.stop();
      io.stop();
    }
  });
  io.run();
  // Does nothing after a signal; it covers a loop that ended for another reason.
  engine.stop();
  // Pending operations of the main loop hold sockets of the worker loops:
  // tearing the loops down one after the other would touch freed memory.
  // Everything that matters is done (v2ray gone, its folder removed, the
  // log written line by line), so the process ends here.
  std::fflush(nullptr);
  // _Exit runs no destructors and need not flush streams, hence the fflush before it.
  std::_Exit(0);
}

}  // namespace brisvane::lab
