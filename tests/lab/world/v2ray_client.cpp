/*
 * Runs v2ray as a local client with an HTTP and a SOCKS port for each outbound, and sends test
 * traffic through such ports. Each outbound is rewritten into v2ray's own config form, the whole
 * config goes to the process on its standard input, and construction ends once the ports are found
 * open or the attempts are used up. The STUN exchange and the held tunnel are users of such ports,
 * one over UDP and one over TCP. Their reads are measured against a deadline fixed at the start,
 * so one limit spans all the reads of an exchange.
 */
#include "v2ray_client.h"

#include "ports.h"
#include "v2ray_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace brisvane::lab {

namespace {

// Counts for one attempt: with three attempts the constructor can take about 45 s before it
// throws.
constexpr auto READY_LIMIT = std::chrono::seconds(15);
// The fixed cookie of a STUN header, also the key that the mapped address and port are XORed with.
// The request below spells out the same four bytes.
constexpr std::uint32_t STUN_MAGIC = 0x2112A442;

// A value that is there but is not a string gives the fallback too, so callers cannot tell it from
// a missing key.
std::string text_or(const Json& object, const char* name, const std::string& fallback = "") {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Owns one descriptor, so that each early return or throw below closes it. If ::socket fails the
// descriptor is -1, which shows up as a failed connect.
class Socket {
 public:
  explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to the
  // caller.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool connect_loopback(int fd, int port) {
  const sockaddr_in address = loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever"; a deadline already
// past gives 0, a single look without waiting.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// Reads exactly `size` bytes before the deadline.
bool read_exactly(int fd, unsigned char* out, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  // TCP may hand over an answer in pieces, so reading goes on until the count is full.
  while (got < size) {
    pollfd ready{fd, POLLIN, 0};
    // A timeout and a poll error both end the read; what was read by then is of no use to the
    // caller.
    if (::poll(&ready, 1, millis_left(deadline)) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    // Zero means that the peer closed before all the bytes came.
    if (n <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the end of an HTTP head ("\r\n\r\n") before the deadline.
std::optional<std::string> read_head(int fd, Clock::time_point deadline) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, millis_left(deadline)) <= 0) {
      return std::nullopt;
    }
    // One byte at a time, so that nothing after the blank line is taken: what follows the head
    // stays in the socket for the next read.
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) != 1) {
      return std::nullopt;
    }
    head += byte;
  }
  return head;
}

// A send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a connection closed by
// the peer an error here instead of a SIGPIPE that could end the process.
bool send_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Gives nullopt for what is not translated: an unknown type, a transport other than "ws", or
// reality. The caller must put something in its place.
std::optional<Json> v2ray_outbound(const Json& outbound, const std::filesystem::path& ca_file) {
  const std::string type = text_or(outbound, "type");
  const std::string server = text_or(outbound, "server");
  const int port = outbound.value("server_port", 0);
  Json result = Json::object();
  if (type == "vmess") {
    Json user = {{"id", text_or(outbound, "uuid")},
                 {"alterId", outbound.value("alter_id", 0)},
                 {"security", text_or(outbound, "security", "auto")}};
    result["protocol"] = "vmess";
    result["settings"] = {
        {"vnext", Json::array({{{"address", server}, {"port", port}, {"users", Json::array({user})}}})}};
  } else if (type == "vless") {
    Json user = {{"id", text_or(outbound, "uuid")}, {"encryption", "none"}};
    // An empty flow counts as none, and the key is then left out.
    if (!text_or(outbound, "flow").empty()) {
      user["flow"] = text_or(outbound, "flow");
    }
    result["protocol"] = "vless";
    result["settings"] = {
        {"vnext", Json::array({{{"address", server}, {"port", port}, {"users", Json::array({user})}}})}};
  } else if (type == "trojan") {
    result["protocol"] = "trojan";
    result["settings"] = {
        {"servers", Json::array({{{"address", server}, {"port", port}, {"password", text_or(outbound, "password")}}})}};
  } else if (type == "shadowsocks") {
    result["protocol"] = "shadowsocks";
    result["settings"] = {{"servers", Json::array({{{"address", server},
                                                    {"port", port},
                                                    {"method", text_or(outbound, "method")},
                                                    {"password", text_or(outbound, "password")}}})}};
  } else {
    return std::nullopt;
  }

  Json stream = {{"network", "tcp"}};
  if (const auto transport = outbound.find("transport"); transport != outbound.end()) {
    if (text_or(*transport, "type") != "ws") {
      return std::nullopt;
    }
    Json ws = {{"path", text_or(*transport, "path", "/")}};
    // Of the headers only "Host" is carried over.
    if (const auto headers = transport->find("headers"); headers != transport->end() && headers->contains("Host")) {
      ws["headers"] = {{"Host", (*headers)["Host"]}};
    }
    stream["network"] = "ws";
    stream["wsSettings"] = std::move(ws);
  }
  // A "tls" object without "enabled" set to true leaves the stream plain.
  if (const auto tls = outbound.find("tls"); tls != outbound.end() && tls->value("enabled", false)) {
    if (tls->contains("reality")) {
      return std::nullopt;
    }
    // With the system roots off, ca_file is the one root a certificate can be checked against.
    // Without a "server_name" the check uses the server's address.
    Json settings = {{"serverName", text_or(*tls, "server_name", server)},
                     {"allowInsecure", tls->value("insecure", false)},
                     {"disableSystemRoot", true},
                     {"certificates", Json::array({{{"usage", "verify"}, {"certificateFile", ca_file.string()}}})}};
    if (tls->contains("alpn")) {
      settings["alpn"] = (*tls)["alpn"];
    }
    stream["security"] = "tls";
    stream["tlsSettings"] = std::move(settings);
  }
  result["streamSettings"] = std::move(stream);
  return result;
}

V2rayClient::V2rayClient(const std::vector<Json>& outbounds, const std::filesystem::path& ca_file) {
  // A port can be lost to another program between our pick and v2ray's
  // bind; v2ray then ends at once and gets fresh ports.
  std::string failure;
  // Any failure that start reports is tried again, not just a lost port; the exception carries the
  // text of the last one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start(outbounds, ca_file, failure)) {
      return;
    }
  }
  throw std::runtime_error("v2ray клиента не запустился: " + failure);
}

// Position i ties everything together: "http-i" and "socks-i" are routed to "node-i", and
// ports_[i] holds their numbers. False means that the attempt failed and `failure` says why.
bool V2rayClient::start(const std::vector<Json>& outbounds, const std::filesystem::path& ca_file,
                        std::string& failure) {
  // Has to live until the ports are settled, as its inodes go into each look at them.
  PortHold hold;
  // Drops the ports of a failed attempt; left in, they would shift the numbers away from the
  // outbounds.
  ports_.clear();
  Json inbounds = Json::array();
  Json outbound_list = Json::array();
  Json rules = Json::array();
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    // Braces evaluate from left to right, so the HTTP port is taken first. The SOCKS port is the
    // one that is also watched for UDP below.
    const ClientPorts ports{hold.take(false), hold.take(true)};
    ports_.push_back(ports);
    const std::string n = std::to_string(i);
    inbounds.push_back({{"tag", "http-" + n}, {"listen", "127.0.0.1"}, {"port", ports.http}, {"protocol", "http"}});
    inbounds.push_back({{"tag", "socks-" + n},
                        {"listen", "127.0.0.1"},
                        {"port", ports.socks},
                        {"protocol", "socks"},
                        {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}});
    std::optional<Json> outbound = v2ray_outbound(outbounds[i], ca_file);
    // An outbound that cannot be translated keeps its place: its ports open as usual, but its
    // traffic is swallowed. Skipping it would leave its rule naming a tag that does not exist.
    Json entry = outbound ? std::move(*outbound) : Json{{"protocol", "blackhole"}};
    entry["tag"] = "node-" + n;
    outbound_list.push_back(std::move(entry));
    rules.push_back(
        {{"type", "field"}, {"inboundTag", Json::array({"http-" + n, "socks-" + n})}, {"outboundTag", "node-" + n}});
  }
  Json config = {{"log", {{"access", "none"}, {"loglevel", "none"}}},
                 {"inbounds", std::move(inbounds)},
                 {"outbounds", std::move(outbound_list)},
                 {"routing", {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}}}};
  ChildOptions child;
  // So that it dies with its thread also for an ordinary user (v2ray_program.h).
  child.argv = {runnable_v2ray(program_on_path("v2ray")).path.string(), "-config", "stdin:"};
  // Matches "stdin:" in the arguments, so no config file has to be written or removed.
  child.input = dump_json(config);
  // v2ray's readv reader (its default on amd64) takes a reset from a node
  // for "not readable yet" and waits on, so a node that resets a
  // connection (the world's control channel kills and cuts) would leave
  // the request hanging or ending as if complete; the plain reader sees it.
  child.environment = {{"V2RAY_BUF_READV", "disable"}};
  // On a retry this replaces the process of the attempt before, which was stopped or had ended by
  // itself before start returned.
  process_ = std::make_unique<ChildProcess>(std::move(child));

  const auto deadline = Clock::now() + READY_LIMIT;
  for (;;) {
    std::vector<int> tcp;
    std::vector<int> udp;
    for (const ClientPorts& ports : ports_) {
      tcp.insert(tcp.end(), {ports.http, ports.socks});
      udp.push_back(ports.socks);
    }
    const PortsState state = ports_state(BoundSockets::read(), process_->pid(), tcp, udp, hold.inodes());
    if (state == PortsState::Ready) {
      return true;
    }
    // Another process has one of the ports as well, so traffic could reach the wrong program;
    // giving up here lets the next attempt pick others.
    if (state == PortsState::Shared) {
      process_->stop();
      failure = "порт занят ещё одним процессом";
      return false;
    }
    // The wait on the process is the pause between two looks at the ports.
    if (process_->wait(std::chrono::milliseconds(10))) {
      failure = process_->status_text() + ": " + process_->output_tail();
      return false;
    }
    if (Clock::now() > deadline) {
      process_->stop();
      failure = "порты не открылись";
      return false;
    }
  }
}

V2rayClient::~V2rayClient() = default;

// `i` is the outbound's place in the list given to the constructor.
std::string V2rayClient::proxy(std::size_t i) const {
  return "http://127.0.0.1:" + std::to_string(ports(i).http);
}

// Asks a STUN server, over a SOCKS5 UDP association, which address it sees, and returns it as
// "ip:port". Any failure on the way gives nullopt. `host` must be a dotted IPv4 address, since no
// name is resolved.
std::optional<std::string> stun_through_socks(int socks_port, const std::string& host, int port,
                                              std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Must stay open until the answer is in: a SOCKS5 association ends with the TCP connection that
  // asked for it.
  Socket control(SOCK_STREAM);
  if (!connect_loopback(control.get(), socks_port)) {
    return std::nullopt;
  }
  // Version 5 with one method on offer, no authentication. The two bytes of the choice must be
  // read off before the next reply can be.
  const unsigned char greeting[] = {0x05, 0x01, 0x00};
  unsigned char choice[2];
  if (!send_all(control.get(), greeting, sizeof greeting) || !read_exactly(control.get(), choice, 2, deadline)) {
    return std::nullopt;
  }
  // Command 3 is UDP ASSOCIATE; the zero address and port mean that the client does not say where
  // it will send from.
  const unsigned char associate[] = {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  // Ten bytes fit a reply with an IPv4 address: four of head, four of address, two of port. Byte 1
  // is the status, 0 for success.
  unsigned char reply[10];
  if (!send_all(control.get(), associate, sizeof associate) || !read_exactly(control.get(), reply, 10, deadline) ||
      reply[1] != 0) {
    return std::nullopt;
  }
  // High byte first: 0x1F and 0x90 give 8080. The address in the reply is not used, as the proxy
  // is on loopback.
  const int relay_port = (reply[8] << 8) | reply[9];

  Socket datagrams(SOCK_DGRAM);
  if (!connect_loopback(datagrams.get(), relay_port)) {
    return std::nullopt;
  }
  in_addr target{};
  if (::inet_pton(AF_INET, host.c_str(), &target) != 1) {
    return std::nullopt;
  }
  // Two reserved bytes, fragment 0 and address type 1 (IPv4); with the address and port that
  // follow, the header is 10 bytes long.
  std::vector<unsigned char> packet = {0, 0, 0, 0x01};
  // inet_pton leaves the address in network order, so its bytes can be copied as they lie.
  const auto* address = reinterpret_cast<const unsigned char*>(&target.s_addr);
  packet.insert(packet.end(), address, address + 4);
  // Port 3478 is 0x0D96 and goes out as 0x0D, then 0x96.
  packet.push_back(static_cast<unsigned char>(port >> 8));
  packet.push_back(static_cast<unsigned char>(port));
  // A Binding Request with a body length of 0, then the cookie; the 12 random bytes of the
  // transaction id complete the 20-byte header.
  const unsigned char header[] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  packet.insert(packet.end(), header, header + sizeof header);
  std::random_device random;
  for (int i = 0; i < 12; ++i) {
    packet.push_back(static_cast<unsigned char>(random()));
  }
  if (::send(datagrams.get(), packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
    return std::nullopt;
  }
  unsigned char answer[1500];
  // The request is sent once, so a lost datagram ends in nullopt when the limit runs out.
  pollfd ready{datagrams.get(), POLLIN, 0};
  if (::poll(&ready, 1, millis_left(deadline)) <= 0) {
    return std::nullopt;
  }
  const ssize_t n = ::recv(datagrams.get(), answer, sizeof answer, 0);
  // SOCKS5 UDP header of 10 bytes, then the STUN header of 20 and an
  // XOR-MAPPED-ADDRESS of 12.
  if (n < 42 || answer[3] != 0x01 || answer[10] != 0x01 || answer[11] != 0x01) {
    return std::nullopt;
  }
  // 10 + 20 bytes in, the first attribute begins. It has to be XOR-MAPPED-ADDRESS (0x0020); an
  // answer that puts another one first is turned down.
  const unsigned char* attribute = answer + 30;
  if (attribute[0] != 0x00 || attribute[1] != 0x20) {
    return std::nullopt;
  }
  // Type, length, a reserved byte and the family fill bytes 0 to 5, so the port is at 6 and the
  // address at 8. The port is XORed with the cookie's upper half, 0x2112: 8080 (0x1F90) arrives as
  // 0x3E82.
  const int mapped_port = ((attribute[6] << 8) | attribute[7]) ^ static_cast<int>(STUN_MAGIC >> 16);
  const std::uint32_t mapped = ((std::uint32_t{attribute[8]} << 24) | (std::uint32_t{attribute[9]} << 16) |
                                (std::uint32_t{attribute[10]} << 8) | attribute[11]) ^
                               STUN_MAGIC;
  return std::to_string(mapped >> 24) + "." + std::to_string((mapped >> 16) & 255) + "." +
         std::to_string((mapped >> 8) & 255) + "." + std::to_string(mapped & 255) + ":" + std::to_string(mapped_port);
}

// Opens a CONNECT tunnel through the proxy, gets one answer through it and keeps the socket. Each
// failure throws, and the local Socket then closes the descriptor, because fd_ is set only at the
// very end.
HeldTunnel::HeldTunnel(int proxy_port, int target_port, const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Socket socket(SOCK_STREAM);
  if (!connect_loopback(socket.get(), proxy_port)) {
    throw std::runtime_error("прокси не принимает соединение");
  }
  const std::string target = "127.0.0.1:" + std::to_string(target_port);
  const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (!send_all(socket.get(), connect.data(), connect.size())) {
    throw std::runtime_error("CONNECT не отправлен");
  }
  const std::optional<std::string> opened = read_head(socket.get(), deadline);
  if (!opened || opened->find(" 200") == std::string::npos) {
    throw std::runtime_error("CONNECT не принят: " + opened.value_or("нет ответа"));
  }
  const std::string get = "GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (!send_all(socket.get(), get.data(), get.size())) {
    throw std::runtime_error("запрос не отправлен");
  }
  const std::optional<std::string> answered = read_head(socket.get(), deadline);
  // The 200 to CONNECT is the proxy's own word; a 2xx to this request shows that bytes pass
  // through the tunnel both ways.
  if (!answered || !answered->starts_with("HTTP/1.1 2")) {
    throw std::runtime_error("запрос через туннель не прошёл: " + answered.value_or("нет ответа"));
  }
  fd_ = socket.release();
}

HeldTunnel::~HeldTunnel() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// True once the connection has ended, whether by a close (recv gives 0) or a reset (recv gives
// -1); false when a wait runs out with the tunnel still open.
bool HeldTunnel::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // POLLRDHUP also wakes the wait when the peer shuts down its side. Data still queued is read
    // and thrown away first, so the end is seen only after it.
    pollfd ready{fd_, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&ready, 1, millis_left(deadline));
    if (n <= 0) {
      return false;
    }
    char sink[4096];
    const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
    if (got <= 0) {
      return true;
    }
  }
}

}  // namespace brisvane::lab
