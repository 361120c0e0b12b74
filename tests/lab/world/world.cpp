#include "world.h"

#include "archives.h"
#include "core/endpoints.h"
#include "core/hashing.h"
#include "share_links.h"
#include "support/base64.h"
#include "support/test_ca.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

namespace brisvane::lab {

namespace {

using testing::base64;
using testing::ReceivedRequest;
using testing::Reply;
using testing::ServerOptions;
using testing::Transport;

// Counted afresh for each round in await_listening, so three rounds that all time out take about
// 90 s before the start is given up.
constexpr auto STARTUP_LIMIT = std::chrono::seconds(30);
constexpr int STARTUP_ATTEMPTS = 3;
// Also sets how soon a stop request is noticed during start-up, since pause is asked once per
// look.
constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(10);
// The /__down answer is built whole in memory, so this also bounds what one request can allocate.
constexpr std::size_t MAX_SPEED_BYTES = 100'000'000;
// Discovery only takes files of 2,000 bytes and more; lists are padded past it.
constexpr std::size_t LIST_MIN_BYTES = 2100;
// Nothing in this world listens here for such a node; the number only fills the port in its link.
constexpr int UNRESOLVABLE_PORT = 443;
// What the refusing WARP stand-in answers, as Cloudflare answers clients it
// does not serve.
constexpr int WARP_REFUSAL_STATUS = 403;
// The WARP peer host when an answer names none.
constexpr std::string_view WARP_DEFAULT_HOST = "localhost";
// Loops of the controllable nodes' relays: a scan's downloads through
// them spread over these, so that no single thread holds the nodes up.
constexpr int RELAY_THREADS = 4;

// The table is const once returned and held by shared pointer, so handlers on several server
// threads read it without a lock.
std::shared_ptr<const std::map<std::string, std::string>> exit_countries(const std::vector<PlannedNode>& plan) {
  auto countries = std::make_shared<std::map<std::string, std::string>>();
  (*countries)[std::string(HOME_ADDRESS)] = std::string(HOME_COUNTRY);
  for (const PlannedNode& node : plan) {
    (*countries)[node.exit_address] = node.country;
  }
  return countries;
}

// A block of exit addresses no other running world uses: a random one of
// 127.16.0.0 to 127.254.255.255, each of its /24s claimed.
ExitBlock claim_exit_block(int nodes, AddressClaim& claim) {
  // Rounds up: one node more than fills a /24 takes a second block.
  const int blocks = (nodes + EXITS_PER_24 - 1) / EXITS_PER_24;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The first part comes out as 16 to 254. The second leaves room for the whole run: with 3
    // blocks it is 0 to 252, so the last /24 is at most 254. The blocks must number fewer than
    // 256.
    const ExitBlock block{16 + static_cast<int>(random() % 239), static_cast<int>(random() % (256 - blocks))};
    bool all = true;
    for (int i = 0; i < blocks && all; ++i) {
      // One claim on the .1 address stands for the whole /24, so worlds exclude each other only
      // while they all claim that same address. The loop ends at the first refusal.
      all = claim.claim("127." + std::to_string(block.first) + "." + std::to_string(block.second + i) + ".1");
    }
    if (all) {
      return block;
    }
    // Gives back the part of the run already claimed, so that a failed attempt does not keep
    // addresses this world will not use.
    claim.release_all();
  }
  throw WorldError("не нашёл свободного блока адресов выхода в 127.0.0.0/8");
}

// The nodes that carry traffic as they should, with or without a block,
// stand behind a relay the control channel acts on.
bool controllable(const PlannedNode& node) {
  // DpiCut is left out although its traffic passes at first: it stands behind a cutting relay from
  // faults_, not one of relays_, so the control channel has no relay index for it.
  return node.fault == Fault::None || node.fault == Fault::BlocksPorts || node.fault == Fault::BlocksUdp ||
         node.fault == Fault::BlocksLocal;
}

// An unknown address gives an empty string, which the geolocation services send as it is and the
// trace page turns into XX.
std::string country_of(const std::map<std::string, std::string>& countries, const std::string& address) {
  const auto found = countries.find(address);
  return found == countries.end() ? std::string() : found->second;
}

std::string read_engine(const std::filesystem::path& file) {
  std::error_code error;
  // The error_code overload makes a path that can't be examined count as a missing file, so the
  // caller gets a WorldError and not a filesystem exception.
  if (!std::filesystem::is_regular_file(file, error)) {
    throw WorldError("файл движка не найден: " + file.string());
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit, which is the state this catches; otherwise an
  // unreadable file would pass for an empty engine.
  if (!in.good() && !in.eof()) {
    throw WorldError("не удалось прочитать файл движка: " + file.string());
  }
  return bytes;
}

// A list text: a heading, the links, and comment lines up to LIST_MIN_BYTES.
std::string list_text(const std::string& heading, const std::vector<std::string>& links) {
  std::string text = "# " + heading + "\n";
  for (const std::string& link : links) {
    text += link + "\n";
  }
  int line = 0;
  // The size is in bytes, and a Cyrillic letter takes two in UTF-8. The test comes before each
  // added line, so a list already long enough gets no padding and a short one ends at or just past
  // the minimum.
  while (text.size() < LIST_MIN_BYTES) {
    text += "# лабораторный список, строка-заполнитель " + std::to_string(++line) + "\n";
  }
  return text;
}

// Null says that the check should give no result at all, which the expectations keep apart from a
// result of false.
Json optional_bool(bool present, bool value) {
  return present ? Json(value) : Json(nullptr);
}

// The names are paths into the engine's outbound, with dots for nesting. A new kind planned with
// the Refused fault needs a case here, or its expectation carries an empty field name.
std::string_view refused_field(Kind kind) {
  switch (kind) {
    case Kind::SsBadMethod:
      return "method";
    case Kind::VlessBadFlow:
      return "flow";
    case Kind::VmessBadSecurity:
      return "security";
    case Kind::RealityBadKey:
      return "tls.reality.public_key";
    default:
      return "";
  }
}

// Works from the plan alone and measures nothing, so a change in how a fault behaves must be
// matched here. For example, a BlocksUdp node in RU gives alive true, ports_ok true, udp_ok false
// and local_ok true; in another country local_ok is null, the rest unchanged.
Json expectation(const PlannedNode& node, double cut_after_s) {
  const Fault fault = node.fault;
  if (fault == Fault::HostileLarge || fault == Fault::HostileEndless) {
    // Every request meets the flooding peer. A large answer is read and
    // counted within the checks' limit, so the node lives and the second
    // port passes, while the geolocation answers are too long (the plain
    // service) or not TLS at all (the other), and datagrams go unanswered.
    // An endless answer passes the limit in every latency request.
    const bool large = fault == Fault::HostileLarge;
    Json expect = Json::object();
    expect["reachable"] = true;
    expect["refused"] = false;
    expect["alive"] = large;
    expect["exit_ip"] = nullptr;
    expect["country"] = nullptr;
    expect["ports_ok"] = optional_bool(large, true);
    // False for the large answer, where the check runs and fails; null for the endless one, where
    // the node is already dead.
    expect["udp_ok"] = optional_bool(large, false);
    expect["local_ok"] = nullptr;
    expect["cut_after_s"] = nullptr;
    return expect;
  }
  const bool passes = fault == Fault::None || fault == Fault::BlocksPorts || fault == Fault::BlocksUdp ||
                      fault == Fault::BlocksLocal || fault == Fault::DpiCut;
  // RU is the one country description() lists local sites for; adding sites for another means
  // changing both places.
  const bool has_sites = node.country == "RU";
  Json expect = Json::object();
  // Silent and Refused nodes still count as reachable, because the constructor gives them a
  // listening port that just never serves them.
  expect["reachable"] = fault != Fault::DeadPort && fault != Fault::Unresolvable;
  expect["refused"] = fault == Fault::Refused;
  if (fault == Fault::Refused) {
    expect["refused_field"] = std::string(refused_field(node.kind));
  }
  // DpiCut is the case where a node is not alive and yet has an exit address and country: the
  // short answers get through before the cut.
  expect["alive"] = passes && fault != Fault::DpiCut;
  expect["exit_ip"] = passes ? Json(node.exit_address) : Json(nullptr);
  expect["country"] = passes ? Json(node.country) : Json(nullptr);
  expect["ports_ok"] = optional_bool(passes, fault != Fault::BlocksPorts);
  expect["udp_ok"] = optional_bool(passes, fault != Fault::BlocksUdp);
  expect["local_ok"] = optional_bool(passes && has_sites, fault != Fault::BlocksLocal);
  expect["cut_after_s"] = fault == Fault::DpiCut ? Json(cut_after_s) : Json(nullptr);
  return expect;
}

}  // namespace

// Members are initialised in the order the header declares them, not the order written here, so
// options_, exit_claim_, exit_block_, plan_ and countries_ must stay declared in that order: each
// is built from earlier ones. If the body throws, ~World does not run, and clean-up rests on the
// members' own destructors.
World::World(WorldOptions options, const Pause& pause)
    : options_(std::move(options)),
      exit_block_(claim_exit_block(options_.nodes + options_.hostile, exit_claim_)),
      plan_(plan_nodes(options_.nodes, options_.seed, exit_block_, options_.hostile)),
      countries_(exit_countries(plan_)),
      identities_{testing::issue_server_identity("DNS:" + std::string(NODE_SERVER_NAME)),
                  testing::server_identity(testing::Certificate::Untrusted)},
      health_(ServerOptions{.threads = 4}),
      ports_check_(ServerOptions{.threads = 2}),
      geo_first_(ServerOptions{.threads = 4}),
      geo_second_(ServerOptions{.transport = Transport::Tls, .threads = 2}),
      edge_(ServerOptions{.transport = Transport::Tls, .threads = 4}),
      site_a_(ServerOptions{.transport = Transport::Tls, .threads = 2}),
      site_b_(ServerOptions{.transport = Transport::Tls, .threads = 2}),
      lists_plain_(ServerOptions{}),
      lists_tls_(ServerOptions{.transport = Transport::Tls}),
      releases_(ServerOptions{.transport = Transport::Tls}),
      relays_(RELAY_THREADS) {
  // The packing task below holds this string by reference. The future is declared after it and so
  // is destroyed first, and a future from std::async waits for its task; an exception from the
  // node servers therefore can't leave the task reading a dead string.
  const std::string engine = read_engine(options_.engine_file);
  // Deflating the engine twice takes a while; it goes on while the node
  // servers come up.
  std::future<EngineArchives> archives =
      std::async(std::launch::async, [&engine] { return pack_engine(std::string(ENGINE_VERSION), engine); });
  serve_probes();
  warp_refusing_.refuse(WARP_REFUSAL_STATUS);
  stun_port_ = faults_.add_stun();
  // Both flood ports go into every v2ray configuration, so they must be known before
  // start_node_servers. The nullopt one gets no body size, hence endless.
  flood_ports_.large = floods_.add_flood(HOSTILE_BODY_BYTES);
  flood_ports_.endless = floods_.add_flood(std::nullopt);
  start_node_servers(pause);

  // Keeps fractions down to a millisecond: 1.5 becomes 1500, and anything finer is cut off.
  const auto cut_after = std::chrono::milliseconds(static_cast<long long>(options_.cut_after_s * 1000));
  // Chooses the port that goes into the link. The first two branches forward to inbound_port, so
  // their nodes must be ones has_inbound accepts, and they must be tested before the plain
  // has_inbound branch, which would otherwise hand out the v2ray port and bypass the relay.
  for (const PlannedNode& node : plan_) {
    NodeState& state = nodes_[static_cast<std::size_t>(node.id)];
    if (node.fault == Fault::DpiCut) {
      state.port = faults_.add_cutting_relay(static_cast<std::uint16_t>(state.inbound_port), cut_after);
    } else if (controllable(node)) {
      state.relay =
          relays_.add(static_cast<std::uint16_t>(state.inbound_port), protocol_of(node.kind) == "shadowsocks");
      state.port = relays_.port(*state.relay);
    } else if (has_inbound(node)) {
      state.port = state.inbound_port;
    } else if (node.fault == Fault::Silent || node.fault == Fault::Refused) {
      state.port = faults_.add_silent();
    } else if (node.fault == Fault::Unresolvable) {
      state.port = UNRESOLVABLE_PORT;
    } else {
      // Dead ports, and hysteria2 (UDP) whose port nothing answers either.
      state.port = dead_ports_.take(node.kind == Kind::Hysteria2, Holding::Alone);
    }
    state.link = share_link(node, state.port);
  }
  // Needs every node's link, so it can't move above the loop.
  serve_lists();
  // get() waits for the packing to end and rethrows here whatever it threw.
  serve_archives(engine, archives.get());
  ControlledNodes controlled;
  controlled.node_count = static_cast<int>(plan_.size());
  for (const PlannedNode& node : plan_) {
    controlled.fault_of[node.id] = std::string(fault_name(node.fault));
    // Every node has a fault entry, but only those behind relays_ get a relay entry; the absence
    // of one marks a node the control channel can't act on.
    if (const std::optional<std::size_t> relay = nodes_[static_cast<std::size_t>(node.id)].relay) {
      controlled.relay_of[node.id] = *relay;
    }
  }
  control_.serve(relays_, canary_, std::move(controlled));
}

World::~World() {
  // All at once, then each waited for.
  for (Group& group : groups_) {
    // The pid is used only while the process still runs, since the number of an ended and reaped
    // process may already belong to another one. Signalling all first lets them shut down side by
    // side; one after another, ten groups could take up to 20 s.
    if (group.process && group.process->running()) {
      ::kill(group.process->pid(), SIGTERM);
    }
  }
  for (Group& group : groups_) {
    if (group.process) {
      group.process->stop(std::chrono::seconds(2));
    }
  }
}

// The handlers take request.peer, the address the connection came from, as the exit address. A
// request through a node is thus told apart from a direct one without any mark in the request
// itself.
void World::serve_probes() {
  health_.route("/generate_204", Reply::status_only(204));
  ports_check_.route("/generate_204", Reply::status_only(204));

  // The handlers copy this pointer and not the World's this, so the table lives as long as any of
  // them.
  const auto countries = countries_;
  geo_first_.route("/json/", [countries](const ReceivedRequest& request) {
    Json answer = Json::object();
    answer["query"] = request.peer;
    answer["countryCode"] = country_of(*countries, request.peer);
    return Reply::json(dump_json(answer));
  });
  // Differs from the first service in its field names, ip and country in place of query and
  // countryCode. description() publishes those names, so both places change together.
  geo_second_.route("/json", [countries](const ReceivedRequest& request) {
    Json answer = Json::object();
    answer["ip"] = request.peer;
    answer["hostname"] = "lab.invalid";
    answer["city"] = "Lab";
    answer["country"] = country_of(*countries, request.peer);
    answer["org"] = "AS64512 brisvane lab";
    return Reply::json(dump_json(answer, JSON_INDENT_2));
  });
  edge_.route("/cdn-cgi/trace", [countries](const ReceivedRequest& request) {
    const std::string country = country_of(*countries, request.peer);
    std::string body = "fl=lab\nh=" + request.header("Host").value_or("") + "\nip=" + request.peer +
                       "\nts=0\nvisit_scheme=https\nuag=" + request.header("User-Agent").value_or("") +
                       "\ncolo=LAB\nsliver=none\nhttp=http/1.1\nloc=" + (country.empty() ? "XX" : country) +
                       "\ntls=TLSv1.3\nsni=plaintext\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n";
    return Reply::text(std::move(body));
  });
  // A missing parameter gives an empty body and 250000000 is cut to 100000000, but text that is no
  // number, or one too big for 64 bits, makes stoull throw and is answered with 400.
  edge_.route("/__down", [](const ReceivedRequest& request) {
    std::size_t bytes = 0;
    try {
      bytes = std::min<std::size_t>(std::stoull(request.query_param("bytes").value_or("0")), MAX_SPEED_BYTES);
    } catch (const std::exception&) {
      return Reply::text("bad bytes", "text/plain", 400);
    }
    return Reply::text(std::string(bytes, '0'), "application/octet-stream");
  });

  site_a_.route("/", Reply::text("<!doctype html><title>Госуслуги (лаборатория)</title>", "text/html; charset=utf-8"));
  // The second site sends visitors on, as many portals do; a redirect counts as opening.
  site_b_.route("/", Reply::redirect("/main", 301));
  site_b_.route("/main", Reply::text("<!doctype html><title>РЖД (лаборатория)</title>", "text/html; charset=utf-8"));
}

// Used for first starts and restarts alike. With Fresh, new ports are picked for all the group's
// inbounds; with Same, the ports already in them are used again. The configuration is rebuilt each
// time because it contains those ports.
void World::start_group(Group& group, GroupPorts ports) {
  if (group.process) {
    // The old process has to be gone first, or it would still hold the ports that a Same start
    // binds again.
    group.process->stop();
  }
  if (ports == GroupPorts::Fresh) {
    // The hold stays in the group after this method returns; await_listening drops it once v2ray
    // has the ports itself.
    group.hold = std::make_unique<PortHold>();
    for (Inbound& inbound : group.inbounds) {
      inbound.port = group.hold->take(protocol_of(inbound.node->kind) == "shadowsocks");
    }
  }
  // These are the same ports that description() gives out as ports_check_url and local_sites. A
  // further site must be added here too, or nodes that block local sites would let it through.
  const BlockedPorts blocked{ports_check_.port(), {site_a_.port(), site_b_.port()}};
  const std::string config = dump_json(
      server_config(group.inbounds, blocked, flood_ports_, identities_, options_.verbose ? "warning" : "none"));
  ChildOptions child;
  child.argv = {options_.v2ray.string(), "-config", "stdin:"};
  // The configuration goes in through standard input, so no file has to be written and removed.
  child.input = config;
  child.output = options_.verbose ? Output::Inherit : Output::Drain;
  group.process = std::make_unique<ChildProcess>(std::move(child));
}

// ready goes in and out: groups marked true are left alone, and each round marks those that came
// up. If the second of three groups fails, only that one is started again while the others keep
// running. Returns an empty string on success, else the text of the last failure.
std::string World::start_until_listening(std::vector<bool>& ready, GroupPorts ports, const Pause& pause) {
  std::string failure;
  for (int attempt = 0; attempt < STARTUP_ATTEMPTS; ++attempt) {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (!ready[g]) {
        start_group(groups_[g], ports);
      }
    }
    const std::vector<std::size_t> failed = await_listening(ready, failure, pause);
    if (failed.empty()) {
      return "";
    }
    // A group can fail while its process still runs, by sharing a port or by being too slow.
    // Stopping it here frees its ports, also after the last round.
    for (const std::size_t g : failed) {
      groups_[g].process->stop();
    }
  }
  return failure.empty() ? std::string("не поднялись за отведённые попытки") : failure;
}

// Returns the groups that failed in this round and marks the ready ones. When several fail,
// failure keeps only the text of the last. Throws WorldStopped as soon as pause returns true.
std::vector<std::size_t> World::await_listening(std::vector<bool>& ready, std::string& failure, const Pause& pause) {
  std::vector<std::size_t> failed;
  const auto deadline = std::chrono::steady_clock::now() + STARTUP_LIMIT;
  for (;;) {
    bool waiting = false;
    // One reading of the socket table serves all groups in this look.
    const BoundSockets sockets = BoundSockets::read();
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (ready[g] || std::find(failed.begin(), failed.end(), g) != failed.end()) {
        continue;
      }
      Group& group = groups_[g];
      // Asked before the ports: a dead process will never open them, and without this the round
      // would last until the deadline.
      if (!group.process->running()) {
        failed.push_back(g);
        failure = "v2ray завершился (" + group.process->status_text() + "): " + group.process->output_tail();
        continue;
      }
      std::vector<int> tcp;
      std::vector<int> udp;
      for (const Inbound& inbound : group.inbounds) {
        tcp.push_back(inbound.port);
        // Shadowsocks nodes carry datagrams on the same port number, so they are ready only when
        // the UDP socket is bound as well.
        if (protocol_of(inbound.node->kind) == "shadowsocks") {
          udp.push_back(inbound.port);
        }
      }
      // The hold's own sockets sit on these ports too, so their inodes are passed along to keep
      // them from being taken for another process. On a restart with the same ports the hold is
      // long gone and the set is empty.
      const PortsState state = ports_state(sockets, group.process->pid(), tcp, udp,
                                           group.hold ? group.hold->inodes() : std::set<unsigned long>{});
      if (state == PortsState::Shared) {
        failed.push_back(g);
        failure = "порт v2ray занят ещё одним процессом";
        continue;
      }
      ready[g] = state == PortsState::Ready;
      // Released only now, when v2ray has every port, so that no other program can slip in
      // between.
      if (ready[g]) {
        group.hold.reset();
      }
      // Failed groups left the loop body earlier, so they don't keep the round going; it ends when
      // each group is either ready or failed.
      waiting = waiting || !ready[g];
    }
    if (!waiting) {
      break;
    }
    // Tested after the look, so ports that opened during the last pause still count.
    if (std::chrono::steady_clock::now() > deadline) {
      for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (!ready[g] && std::find(failed.begin(), failed.end(), g) == failed.end()) {
          failed.push_back(g);
          failure = "v2ray не открыл свои порты за " + std::to_string(STARTUP_LIMIT.count()) + " с";
        }
      }
      break;
    }
    if (pause(LOOK_INTERVAL)) {
      throw WorldStopped("запуск прерван");
    }
  }
  return failed;
}

void World::start_node_servers(const Pause& pause) {
  // nodes_ is indexed by node.id throughout, so the ids must run from 0 to one less than the
  // plan's size.
  nodes_.resize(plan_.size());
  // These pointers end up in the groups and are used again at restarts, so plan_ must not be
  // changed or moved while groups_ exists.
  std::vector<const PlannedNode*> served;
  for (const PlannedNode& node : plan_) {
    if (has_inbound(node)) {
      served.push_back(&node);
    }
  }
  // Cuts the served nodes into runs of at most INBOUNDS_PER_PROCESS, the last taking what is left.
  // At a limit of 50, 120 nodes would make groups of 50, 50 and 20.
  for (std::size_t at = 0; at < served.size(); at += INBOUNDS_PER_PROCESS) {
    Group group;
    const std::size_t end = std::min(served.size(), at + INBOUNDS_PER_PROCESS);
    for (std::size_t i = at; i < end; ++i) {
      group.inbounds.push_back(Inbound{served[i], 0});
    }
    groups_.push_back(std::move(group));
  }

  std::vector<bool> ready(groups_.size(), false);
  // A process that ends before all its ports listen has usually lost a
  // port to another program between our pick and its bind, and one that
  // shares a port got it together with another v2ray; either gets fresh
  // ports on the next attempt.
  if (const std::string failure = start_until_listening(ready, GroupPorts::Fresh, pause); !failure.empty()) {
    throw WorldError("серверы узлов не запустились: " + failure);
  }
  // Copied only after every group listens, because a failed round may have changed the ports.
  // Restarts keep the ports, so these values stay right.
  for (const Group& group : groups_) {
    for (const Inbound& inbound : group.inbounds) {
      nodes_[static_cast<std::size_t>(inbound.node->id)].inbound_port = inbound.port;
    }
  }
}

// Node 4 goes to the plain list and node 7 to the base64 one, so every node is in exactly one, and
// node_ids tells which nodes a source must yield.
void World::serve_lists() {
  std::vector<std::string> even;
  std::vector<std::string> odd;
  Json even_ids = Json::array();
  Json odd_ids = Json::array();
  for (const PlannedNode& node : plan_) {
    const std::string& link = nodes_[static_cast<std::size_t>(node.id)].link;
    if (node.id % 2 == 0) {
      even.push_back(link);
      even_ids.push_back(node.id);
    } else {
      odd.push_back(link);
      odd_ids.push_back(node.id);
    }
  }
  const std::string plain = list_text("лабораторный список: узлы с чётными номерами", even);
  // Padding comes before encoding, so the encoded text is longer still: 2100 bytes become 2800
  // characters.
  const std::string encoded = base64(list_text("лабораторный список: узлы с нечётными номерами", odd));
  // Both servers get all four files, but the addresses published below use each file on one server
  // only.
  for (testing::TestHttpServer* server : {&lists_plain_, &lists_tls_}) {
    server->route("/lists/plain.txt", Reply::text(plain));
    server->route("/lists/base64.txt", Reply::text(encoded));
    server->route("/lists/gone.txt", Reply::text("404: Not Found", "text/plain; charset=utf-8", 404));
    server->route("/lists/slow.txt", Reply::stall());
  }
  const std::string plain_url = lists_plain_.url("/lists/plain.txt");
  const std::string encoded_url = lists_tls_.url("/lists/base64.txt");
  for (const PlannedNode& node : plan_) {
    nodes_[static_cast<std::size_t>(node.id)].source = node.id % 2 == 0 ? plain_url : encoded_url;
  }
  sources_.push_back(Json{{"url", plain_url}, {"kind", "plain"}, {"node_ids", even_ids}});
  sources_.push_back(Json{{"url", encoded_url}, {"kind", "base64"}, {"node_ids", odd_ids}});
  // The missing and the stalled source have no node ids: a reader must get past them without
  // losing the nodes of the other two.
  sources_.push_back(
      Json{{"url", lists_plain_.url("/lists/gone.txt")}, {"kind", "missing"}, {"node_ids", Json::array()}});
  sources_.push_back(
      Json{{"url", lists_tls_.url("/lists/slow.txt")}, {"kind", "stalled"}, {"node_ids", Json::array()}});

  // Discovery: three repositories found by three of the searches, one of
  // them found twice; each listing holds files that must not be taken
  // (wrong extension, skipped folders) beside the one that must; the third
  // repository's file is listed but gone from the raw host.
  github_.search("v2ray config", {{"lab-alice/free-nodes", "main"}});
  // The second repository comes without a branch, while its listing and file are registered under
  // main, so a finder must fall back on main to reach them.
  github_.search("vless subscription", {{"lab-alice/free-nodes", "main"}, {"lab-bob/vpn-configs", std::nullopt}});
  github_.search("shadowsocks subscription", {{"lab-carol/ss-collector", "master"}});
  github_.listing("lab-alice/free-nodes", "main",
                  {{"/README.md", 2400},
                   {"/archive/sub.txt", static_cast<std::int64_t>(plain.size())},
                   {"/sub.txt", static_cast<std::int64_t>(plain.size())}});
  github_.listing("lab-bob/vpn-configs", "main",
                  {{"/docs/mix.txt", 3000}, {"/mix", static_cast<std::int64_t>(encoded.size())}});
  github_.listing("lab-carol/ss-collector", "master", {{"/sub.txt", 5000}});
  github_.raw_file("lab-alice/free-nodes", "main", "/sub.txt", plain);
  // The file in the skipped folder can really be downloaded, so taking it by mistake shows up as
  // an extra source and not as a failed download.
  github_.raw_file("lab-alice/free-nodes", "main", "/archive/sub.txt", plain);
  github_.raw_file("lab-bob/vpn-configs", "main", "/mix", encoded);
  const Environment env = github_.environment();
  // Fills in the same template that description() hands out, so the expected addresses match those
  // a finder builds.
  auto raw = [&env](std::string_view repo, std::string_view branch, std::string_view path) {
    return expand_url(env.raw_url, {{"repo", repo}, {"branch", branch}, {"path", path}});
  };
  discovery_["urls"] =
      Json::array({raw("lab-alice/free-nodes", "main", "/sub.txt"), raw("lab-bob/vpn-configs", "main", "/mix"),
                   raw("lab-carol/ss-collector", "master", "/sub.txt")});
  // Also listed in urls above: it must be found first and only then turn out to be gone.
  discovery_["dead_urls"] = Json::array({raw("lab-carol/ss-collector", "master", "/sub.txt")});
}

void World::serve_archives(const std::string& engine, const EngineArchives& archives) {
  const std::string release = "/SagerNet/sing-box/releases/download/v" + std::string(ENGINE_VERSION) + "/";
  // Both pins share this hash, as both archives are packed from the same engine bytes.
  const std::string exe_sha256 = hashing::sha256_hex(engine);
  auto publish = [&](const std::string& name, const std::string& bytes) {
    // The release host sends downloads on to a storage host, as GitHub does.
    releases_.route(release + name, Reply::redirect(releases_.url("/storage/" + name), 302));
    releases_.route("/storage/" + name, Reply::text(bytes, "application/octet-stream"));
    Json pin = Json::object();
    pin["version"] = std::string(ENGINE_VERSION);
    // The pin names the redirecting address, so a download works only if the client follows the
    // 302 to storage.
    pin["archive_url"] = releases_.url(release + name);
    pin["archive_sha256"] = hashing::sha256_hex(bytes);
    pin["exe_sha256"] = exe_sha256;
    return pin;
  };
  engine_["linux"] = publish(archives.linux_name, archives.linux_archive);
  engine_["windows"] = publish(archives.windows_name, archives.windows_archive);
}

// Returns the messages to show, none if every process still runs. ready starts out all true, so
// only the ended groups are started again and the healthy ones are not touched.
std::vector<std::string> World::restart_ended(const Pause& pause) {
  std::vector<std::string> said;
  std::vector<bool> ready(groups_.size(), true);
  std::vector<std::size_t> restarted;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    Group& group = groups_[g];
    if (!group.process->running()) {
      ready[g] = false;
      restarted.push_back(g);
      // Composed before the restart, since start_group replaces the process object and with it the
      // old pid, status and output.
      said.push_back("v2ray (узлов " + std::to_string(group.inbounds.size()) + ", процесс " +
                     std::to_string(group.process->pid()) + ") завершился (" + group.process->status_text() +
                     "), запускаю его снова на тех же портах: " + group.process->output_tail());
    }
  }
  if (restarted.empty()) {
    return said;
  }
  // The links name these ports, so they stay; the dead process has just
  // freed them, and a port taken in between ends the world below.
  if (const std::string failure = start_until_listening(ready, GroupPorts::Same, pause); !failure.empty()) {
    throw WorldError("сервер узлов не вернулся на свои порты: " + failure);
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (std::find(restarted.begin(), restarted.end(), g) != restarted.end()) {
      said.push_back("v2ray (узлов " + std::to_string(groups_[g].inbounds.size()) + ") снова работает, процесс " +
                     std::to_string(groups_[g].process->pid()));
    }
  }
  return said;
}

Json World::description() const {
  Json env = Json::object();
  env["health_url"] = health_.url("/generate_204");
  env["ports_check_url"] = ports_check_.url("/generate_204");
  env["trace_url"] = edge_.url("/cdn-cgi/trace");
  // The {n} stays in the text for the reader to replace with a byte count.
  env["speed_url"] = edge_.url("/__down?bytes={n}");
  env["meta_endpoints"] =
      Json::array({Json{{"url", geo_first_.url("/json/?fields=query,countryCode")},
                        {"address_field", "query"},
                        {"country_field", "countryCode"}},
                   Json{{"url", geo_second_.url("/json")}, {"address_field", "ip"}, {"country_field", "country"}}});
  env["local_sites"] =
      Json::array({Json{{"country", "RU"}, {"urls", Json::array({site_a_.url("/"), site_b_.url("/")})}}});
  env["stun_host"] = "127.0.0.1";
  env["stun_port"] = stun_port_;
  const Environment github = github_.environment();
  env["search_url"] = github.search_url;
  env["listing_url"] = github.listing_url;
  env["raw_url"] = github.raw_url;
  env["engine"] = engine_;
  env["warp_api"] = warp_.api_url();
  env["warp_default_host"] = std::string(WARP_DEFAULT_HOST);

  const testing::WarpExpectation registered = warp_.expectation();
  Json warp = Json::object();
  warp["refusing_api"] = warp_refusing_.api_url();
  warp["refusal_status"] = WARP_REFUSAL_STATUS;
  warp["expect"] = Json{{"peer_host", registered.peer_host},
                        {"peer_port", registered.peer_port},
                        {"peer_public_key", registered.peer_public_key},
                        {"addresses", registered.addresses},
                        {"reserved", registered.reserved}};

  Json nodes = Json::array();
  for (const PlannedNode& node : plan_) {
    // state.port is the port in the link, which for many nodes belongs to a relay; the v2ray port
    // behind it is not published.
    const NodeState& state = nodes_[static_cast<std::size_t>(node.id)];
    Json entry = Json::object();
    entry["id"] = node.id;
    entry["name"] = node.name;
    entry["link"] = state.link;
    entry["kind"] = std::string(kind_name(node.kind));
    entry["protocol"] = std::string(protocol_of(node.kind));
    entry["transport"] = std::string(transport_of(node.kind));
    entry["tls"] = std::string(tls_of(node.kind));
    entry["fault"] = std::string(fault_name(node.fault));
    entry["server"] = node.host;
    entry["port"] = state.port;
    entry["source"] = state.source;
    entry["controllable"] = state.relay.has_value();
    entry["expect"] = expectation(node, options_.cut_after_s);
    nodes.push_back(std::move(entry));
  }

  // Read at the time of the call, so a description made before restart_ended names pids that no
  // longer exist.
  Json pids = Json::array();
  for (const Group& group : groups_) {
    pids.push_back(group.process->pid());
  }
  // These addresses reach the flooding peers directly, without a node; large_bytes is the same
  // constant the large flood was created with.
  Json hostile = Json::object();
  hostile["large_url"] = "http://127.0.0.1:" + std::to_string(flood_ports_.large) + "/";
  hostile["large_bytes"] = HOSTILE_BODY_BYTES;
  hostile["endless_url"] = "http://127.0.0.1:" + std::to_string(flood_ports_.endless) + "/";

  Json out = Json::object();
  out["format"] = 1;
  out["seed"] = options_.seed;
  out["node_count"] = plan_.size();
  out["cut_after_s"] = options_.cut_after_s;
  out["ca_file"] = testing::test_ca_bundle().string();
  out["home"] = Json{{"address", std::string(HOME_ADDRESS)}, {"country", std::string(HOME_COUNTRY)}};
  out["environment"] = std::move(env);
  out["sources"] = sources_;
  out["discovery"] = discovery_;
  out["warp"] = std::move(warp);
  out["hostile"] = std::move(hostile);
  out["control"] = Json{{"url", control_.url()}};
  out["canary"] = Json{{"url", canary_.url()}};
  out["processes"] = Json{{"world", ::getpid()}, {"v2ray", std::move(pids)}};
  out["nodes"] = std::move(nodes);
  return out;
}

}  // namespace brisvane::lab
