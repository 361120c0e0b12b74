// The parts of the second hop that need the outside: the engine's key
// pair and the WARP registration over the network.

#include "async/cancelled.h"
#include "core/errors.h"
#include "core/logs.h"
#include "core/text.h"
#include "engine/second_hop.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "platform/child_process.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace brisvane::engine::second_hop {

namespace {

logs::Logger& log() {
  static logs::Logger& logger = logs::get("second_hop");
  return logger;
}

std::string refusal(int status) {
  return "Cloudflare отклонил регистрацию WARP (HTTP " + std::to_string(status) +
         "). Сторонние клиенты им не поддерживаются — используйте WireGuard-конфиг, например Proton VPN Free";
}

// Marked [[noreturn]] so that the catch handlers and the JSON check in register_warp() can end in
// a call to it; whatever `why` holds, the caller sees one SecondHopError.
[[noreturn]] void unreachable(std::string_view why) {
  throw SecondHopError("не удалось связаться с Cloudflare: " + std::string(why));
}

}  // namespace

KeyPair generate_keypair(const std::filesystem::path& exe, std::chrono::milliseconds limit) {
  // Declared outside the try so that the try covers only the launch; a std::system_error from
  // waiting or reading later is not reported as a failure to start.
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::start_process(exe, {"generate", "wg-keypair"}, {.output = platform::Output::Capture}));
  } catch (const std::system_error& e) {
    throw FileError("не удалось запустить движок " + paths::to_utf8(exe) + ": " + e.code().message());
  }
  // False means the limit ran out. The child is then terminated and waited for without a limit, so
  // it has ended before the exception leaves. The message counts whole seconds: 2500 ms reads as
  // 2.
  if (!child->wait(limit)) {
    child->terminate();
    child->wait();
    throw TimeoutError("sing-box не выдал ключи WireGuard за " + std::to_string(limit.count() / 1000) + " с");
  }
  // The output alone decides success: text in which read_keypair() finds no pair becomes a
  // SecondHopError. Lossy decoding keeps stray bytes from being an error of their own.
  std::optional<KeyPair> keys = read_keypair(text::decode_utf8_lossy(child->output()));
  if (!keys) {
    throw SecondHopError("sing-box не выдал ключи WireGuard");
  }
  return std::move(*keys);
}

Profile register_warp(const std::filesystem::path& exe, const Environment& env, const paths::DataDir& data,
                      const Clock& clock, std::stop_token stop) {
  // The pair comes first because the request body carries its public half. The private half is not
  // sent; it goes straight into the profile below.
  KeyPair keys = generate_keypair(exe);

  net::Request request;
  request.method = "POST";
  request.url = env.warp_api;
  request.headers = {{"User-Agent", std::string(endpoints::WARP_UA)}, {"Content-Type", "application/json"}};
  request.body = registration_body(keys.public_key, clock.wall_seconds());
  request.timeout_s = REQUEST_TIMEOUT_S;
  request.max_body_bytes = MAX_ANSWER_BYTES;
  net::ClientOptions options;
  options.connector.tls = net::trust_for(env.ca_bundle);
  net::Response response;
  try {
    response = net::fetch_blocking(std::move(request), std::move(options), std::move(stop));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const Error& e) {
    unreachable(e.what());
  } catch (const std::system_error& e) {
    unreachable(e.code().message());
  }
  // Tested before the body is parsed, so a refusal that arrives as an HTML page gives the refusal
  // text and not the "not JSON" one.
  if (response.status_failure()) {
    throw SecondHopError(refusal(response.status));
  }
  const std::optional<Json> answer = parse_json(response.text());
  if (!answer) {
    unreachable("ответ не JSON (HTTP " + std::to_string(response.status) + ")");
  }
  // Moves the private key out, so `keys` must not be used for it afterwards. The profile is saved
  // before it is logged or returned: a caller that receives one knows it is stored, and a failed
  // save leaves as an exception.
  Profile profile = warp_profile(std::move(keys.private_key), *answer, env.warp_default_host);
  save(data, profile);
  log().info("WARP зарегистрирован, точка входа %s:%s", profile.peer_host, profile.peer_port);
  return profile;
}

}  // namespace brisvane::engine::second_hop
