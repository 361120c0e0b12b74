#include "node_servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace brisvane::lab {

namespace {

Json pem_lines(const std::string& pem) {
  Json lines = Json::array();
  std::istringstream in(pem);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string tag_of(const PlannedNode& node) {
  return "node-" + std::to_string(node.id);
}

Json inbound_settings(const PlannedNode& node) {
  const std::string_view protocol = protocol_of(node.kind);
  if (protocol == "vmess") {
    return Json{{"clients", Json::array({Json{{"id", node.secret}, {"alterId", 0}}})}};
  }
  if (protocol == "vless") {
    return Json{{"clients", Json::array({Json{{"id", node.secret}}})}, {"decryption", "none"}};
  }
  if (protocol == "trojan") {
    return Json{{"clients", Json::array({Json{{"password", node.secret}}})}};
  }
  return Json{{"method", node.method}, {"password", node.secret}, {"network", "tcp,udp"}};
}

Json stream_settings(const PlannedNode& node, const NodeIdentities& identities) {
  Json stream = Json::object();
  const bool ws = transport_of(node.kind) == "ws";
  stream["network"] = ws ? "ws" : "tcp";
  if (ws) {
    stream["wsSettings"] = Json{{"path", node.path}};
  }
  const std::string_view tls = tls_of(node.kind);
  if (carried(node.kind) && (tls == "verified" || tls == "insecure")) {
    const testing::ServerIdentity& identity = tls == "verified" ? identities.verified : identities.insecure;
    Json settings = Json::object();
    // WebSocket rides HTTP/1.1 only.
    if (ws) {
      settings["alpn"] = Json::array({"http/1.1"});
    }
    settings["certificates"] = Json::array(
        {Json{{"certificate", pem_lines(identity.certificate_pem)}, {"key", pem_lines(identity.private_key_pem)}}});
    stream["security"] = "tls";
    stream["tlsSettings"] = std::move(settings);
  }
  return stream;
}

std::string join_ports(const std::vector<int>& ports) {
  std::string out;
  for (const int port : ports) {
    out += (out.empty() ? "" : ",") + std::to_string(port);
  }
  return out;
}

}  // namespace

bool has_inbound(const PlannedNode& node) {
  switch (node.fault) {
    case Fault::None:
    case Fault::BlocksPorts:
    case Fault::BlocksUdp:
    case Fault::BlocksLocal:
    case Fault::DpiCut:
    case Fault::BadCredentials:
      return true;
    case Fault::Unsupported:
      return node.kind != Kind::Hysteria2;
    default:
      return false;
  }
}

Json server_config(std::span<const Inbound> inbounds, const BlockedPorts& blocked, const NodeIdentities& identities,
                   const std::string& log_level) {
  Json inbound_list = Json::array();
  Json outbounds = Json::array();
  Json blocks = Json::array();
  Json routes = Json::array();
  for (const Inbound& inbound : inbounds) {
    const PlannedNode& node = *inbound.node;
    const std::string tag = tag_of(node);
    Json entry = Json::object();
    entry["tag"] = tag;
    entry["listen"] = "127.0.0.1";
    entry["port"] = inbound.port;
    entry["protocol"] = carried(node.kind) ? std::string(protocol_of(node.kind)) : "vless";
    entry["settings"] = inbound_settings(node);
    entry["streamSettings"] = stream_settings(node, identities);
    inbound_list.push_back(std::move(entry));

    outbounds.push_back(Json{{"tag", "exit-" + std::to_string(node.id)},
                             {"protocol", "freedom"},
                             {"sendThrough", node.exit_address},
                             {"settings", Json{{"domainStrategy", "AsIs"}}}});
    const Json on_tag = Json::array({tag});
    if (node.fault == Fault::BlocksPorts) {
      blocks.push_back(Json{{"type", "field"},
                            {"inboundTag", on_tag},
                            {"port", std::to_string(blocked.ports_check)},
                            {"outboundTag", "blocked"}});
    } else if (node.fault == Fault::BlocksUdp) {
      blocks.push_back(Json{{"type", "field"}, {"inboundTag", on_tag}, {"network", "udp"}, {"outboundTag", "blocked"}});
    } else if (node.fault == Fault::BlocksLocal) {
      blocks.push_back(Json{{"type", "field"},
                            {"inboundTag", on_tag},
                            {"port", join_ports(blocked.local_sites)},
                            {"outboundTag", "blocked"}});
    }
    routes.push_back(Json{{"type", "field"}, {"inboundTag", on_tag}, {"outboundTag", "exit-" + std::to_string(node.id)}});
  }
  outbounds.push_back(Json{{"tag", "blocked"}, {"protocol", "blackhole"}});
  // Blocks come first: the first matching rule wins.
  Json rules = std::move(blocks);
  for (Json& rule : routes) {
    rules.push_back(std::move(rule));
  }
  Json config = Json::object();
  config["log"] = Json{{"access", "none"}, {"loglevel", log_level}};
  config["inbounds"] = std::move(inbound_list);
  config["outbounds"] = std::move(outbounds);
  config["routing"] = Json{{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}};
  return config;
}

std::set<int> bound_ports(bool udp) {
  std::set<int> ports;
  std::ifstream in(udp ? "/proc/net/udp" : "/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string address = local.substr(0, colon);
    // 0A is LISTEN; an unconnected UDP socket shows as 07.
    const bool wanted = udp ? state == "07" : state == "0A";
    if (wanted && (address == "0100007F" || address == "00000000")) {
      ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}

PortHold::~PortHold() {
  release();
}

int PortHold::take(bool udp_too) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp < 0) {
      throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      const int saved = errno;
      ::close(tcp);
      throw std::system_error(saved, std::generic_category(), "bind");
    }
    const int port = ntohs(address.sin_port);
    if (!udp_too) {
      fds_.push_back(tcp);
      return port;
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fds_.push_back(tcp);
      fds_.push_back(udp);
      return port;
    }
    if (udp >= 0) {
      ::close(udp);
    }
    // Keep the TCP socket until the end so the next try gets another port.
    fds_.push_back(tcp);
  }
  throw std::system_error(EADDRINUSE, std::generic_category(), "нет свободного порта TCP и UDP");
}

void PortHold::release() {
  for (const int fd : fds_) {
    ::close(fd);
  }
  fds_.clear();
}

}  // namespace brisvane::lab
