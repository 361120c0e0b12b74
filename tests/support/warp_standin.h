#pragma once
// A stand-in of the Cloudflare WARP device registration on one loopback
// HTTPS server (a certificate of the test CA): a POST of a registration to
// /v0a5641/reg is answered as the service answers it, with a peer, the
// interface's addresses and a client id, in the answer's full shape. A
// request that is not a registration (another method, not JSON, a key that
// is not 32 bytes of Base64, another key or tunnel type) gets 400; after
// refuse(status) every registration gets that status, as a service that
// turns third-party clients away does.
//
//   testing::WarpStandIn warp;
//   env.warp_api = warp.api_url();
//   ... register ...; warp.server().received() holds what was sent
//   warp.refuse(403);
//
// Threads: refuse() and accept() may be called from any thread; answers are
// made on the server's thread.

#include "support/http_server.h"

#include <atomic>
#include <string>
#include <vector>

namespace brisvane::testing {

// What a correct client makes of this stand-in's answer.
struct WarpExpectation {
  std::string peer_host;  // the IPv4 endpoint without its port
  int peer_port = 0;      // the fixed WARP port, not the answer's
  std::string peer_public_key;
  std::vector<std::string> addresses;  // each with its prefix length
  std::vector<int> reserved;           // the client id's first three bytes
};

class WarpStandIn {
 public:
  // The registration path, as the service has it.
  static constexpr std::string_view PATH = "/v0a5641/reg";

  WarpStandIn();
  WarpStandIn(const WarpStandIn&) = delete;
  WarpStandIn& operator=(const WarpStandIn&) = delete;

  // "https://127.0.0.1:PORT/v0a5641/reg".
  [[nodiscard]] std::string api_url() const;
  // Registrations answered with `status` (and an error body) from now on.
  void refuse(int status);
  void accept();

  // The peer key, interface addresses and client id of every answer.
  [[nodiscard]] const std::string& peer_public_key() const { return peer_public_key_; }
  [[nodiscard]] const std::string& client_id() const { return client_id_; }
  [[nodiscard]] WarpExpectation expectation() const;
  // Registrations answered with 200.
  [[nodiscard]] int registrations() const { return registrations_.load(); }
  [[nodiscard]] TestHttpServer& server() { return server_; }

 private:
  Reply answer(const ReceivedRequest& request);

  TestHttpServer server_;
  std::string peer_public_key_;
  std::string client_id_;
  std::vector<int> client_id_bytes_;
  std::atomic<int> refusal_{0};  // 0: accepting
  std::atomic<int> registrations_{0};
};

}  // namespace brisvane::testing
