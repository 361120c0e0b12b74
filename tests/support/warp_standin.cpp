/*
 * Answers a registration POST with JSON made of the constants below and of random values. The
 * constructor draws the peer key and client id once and routes PATH to answer(), which checks the
 * method, then the refusal status, then the body, and only then counts the registration and builds
 * the reply. expectation() is put together from the same fields and constants, so a test can
 * compare a client's result with it without parsing the reply. The refusal status and the counter
 * are atomic because tests use them while the server's thread answers.
 */
#include "support/warp_standin.h"

#include "core/json.h"
#include "support/base64.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace brisvane::testing {

namespace {

constexpr int KEY_BYTES = 32;
constexpr int CLIENT_ID_BYTES = 3;
constexpr int WARP_PORT = 2408;
// Loopback stands for Cloudflare's anycast address; the port the answer
// names is the one the real service names, which clients must not use.
constexpr const char* PEER_V4 = "127.0.0.1:0";
constexpr const char* PEER_V6 = "[::1]:0";
constexpr const char* PEER_HOST = "localhost:2408";
constexpr const char* INTERFACE_V4 = "172.16.0.2";
constexpr const char* INTERFACE_V6 = "fd01:db8:1111::2";

// RAND_bytes fills the string in place and returns 1 on success only; anything else throws, so a
// buffer still full of zeros is not taken for a key.
std::string random_bytes(int count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
    throw std::runtime_error("RAND_bytes");
  }
  return bytes;
}

// Standard padded Base64 of exactly 32 bytes: 43 characters and one "=".
bool is_key(const Json& value) {
  if (!value.is_string()) {
    return false;
  }
  const std::string& key = value.get_ref<const std::string&>();
  // 32 bytes are ten groups of three (40 characters) and two bytes over (three characters and
  // "="), 44 in all. The size is tested first, which keeps key[43] in range.
  if (key.size() != 44 || key[43] != '=') {
    return false;
  }
  for (std::size_t i = 0; i < 43; ++i) {
    const char c = key[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) {
      return false;
    }
  }
  return true;
}

Reply error_reply(int status, int code, const char* message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json body = Json::object();
  body["result"] = nullptr;
  body["success"] = false;
  body["errors"] = Json::array({error});
  body["messages"] = Json::array();
  return Reply::json(dump_json(body), status);
}

}  // namespace

WarpStandIn::WarpStandIn()
    : server_(ServerOptions{.transport = Transport::Tls}), peer_public_key_(base64(random_bytes(KEY_BYTES))) {
  const std::string id = random_bytes(CLIENT_ID_BYTES);
  client_id_ = base64(id);
  // Through unsigned char a byte such as 0xFF becomes 255; where char is signed it would otherwise
  // become -1.
  for (const char byte : id) {
    client_id_bytes_.push_back(static_cast<unsigned char>(byte));
  }
  // Routed last, when the key and client id are filled in, because the handler reads them through
  // `this`.
  server_.route(std::string(PATH), [this](const ReceivedRequest& request) { return answer(request); });
}

std::string WarpStandIn::api_url() const {
  return server_.url(PATH);
}

void WarpStandIn::refuse(int status) {
  refusal_ = status;
}

void WarpStandIn::accept() {
  refusal_ = 0;
}

// The prefix lengths are added here, as the reply carries bare addresses; the host is PEER_V4
// without its ":0".
WarpExpectation WarpStandIn::expectation() const {
  return WarpExpectation{"127.0.0.1",
                         WARP_PORT,
                         peer_public_key_,
                         {std::string(INTERFACE_V4) + "/32", std::string(INTERFACE_V6) + "/128"},
                         client_id_bytes_};
}

Reply WarpStandIn::answer(const ReceivedRequest& request) {
  if (request.method != "POST") {
    return error_reply(405, 1001, "Method Not Allowed");
  }
  // Loaded once, so the test and the reply use the same status even if accept() runs in between. A
  // wrong method has already got 405 by now, refusing or not.
  if (const int status = refusal_.load(); status != 0) {
    return error_reply(status, 1000, "Forbidden");
  }
  const std::optional<Json> body = parse_json(request.body);
  const bool json = request.header("Content-Type").value_or("").starts_with("application/json");
  // The order matters: body is dereferenced only once it is known to hold a value, and value()
  // needs an object. A missing key becomes null, which is_key turns down.
  if (!json || !body || !body->is_object() || !is_key(body->value("key", Json())) ||
      body->value("key_type", "") != "curve25519" || body->value("tunnel_type", "") != "wireguard" ||
      body->value("tos", "").empty()) {
    return error_reply(400, 1002, "Invalid registration");
  }
  // Counted after every check, so the first accepted registration is 1 and gets "lab-device-1" and
  // "lab-account-1".
  const int number = ++registrations_;
  const std::string tos = body->value("tos", "");

  Json endpoint = Json::object();
  endpoint["v4"] = PEER_V4;
  endpoint["v6"] = PEER_V6;
  endpoint["host"] = PEER_HOST;
  endpoint["ports"] = Json::array({WARP_PORT, 500, 1701, 4500});
  Json peer = Json::object();
  peer["public_key"] = peer_public_key_;
  peer["endpoint"] = std::move(endpoint);
  Json addresses = Json::object();
  addresses["v4"] = INTERFACE_V4;
  addresses["v6"] = INTERFACE_V6;
  Json interface = Json::object();
  interface["addresses"] = std::move(addresses);
  Json config = Json::object();
  config["client_id"] = client_id_;
  config["peers"] = Json::array({peer});
  config["interface"] = std::move(interface);
  config["services"] = Json{{"http_proxy", "172.16.0.1:2480"}};

  Json account = Json::object();
  account["id"] = "lab-account-" + std::to_string(number);
  account["account_type"] = "free";
  account["warp_plus"] = false;

  Json answer = Json::object();
  answer["id"] = "lab-device-" + std::to_string(number);
  answer["type"] = "a";
  answer["model"] = body->value("model", "");
  answer["name"] = "";
  answer["key"] = body->at("key");
  answer["account"] = std::move(account);
  answer["config"] = std::move(config);
  // Drawn anew for each answer, unlike the peer key and client id.
  answer["token"] = base64(random_bytes(24));
  answer["warp_enabled"] = false;
  answer["waitlist_enabled"] = false;
  answer["created"] = tos;
  answer["updated"] = tos;
  answer["tos"] = tos;
  answer["place"] = 0;
  answer["locale"] = body->value("locale", "");
  answer["enabled"] = true;
  answer["install_id"] = "";
  answer["fcm_token"] = "";
  return Reply::json(dump_json(answer));
}

}  // namespace brisvane::testing
