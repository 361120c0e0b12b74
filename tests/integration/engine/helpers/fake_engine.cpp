// brisvane-fake-engine: a small stand-in for the engine in the process
// tests. It keeps the engine's command line (version, check -c FILE,
// run -c FILE) and mirrors the few of its behaviours those tests rely on:
//
// - check: exit 0 for an accepted configuration; otherwise one line
//   "FATAL[0000] <message>" on standard error (colour codes around FATAL, as
//   the engine prints them) and exit 1, where the message takes the
//   engine's forms: "decode config at FILE: outbounds[i].KEY: json: unknown
//   field" for a "direct" outbound with a member besides type and tag,
//   "initialize outbound[i]: unknown method: M" for a shadowsocks method it
//   does not know, "duplicate outbound/endpoint tag: T", and a decode error
//   without an index for text that is not JSON.
// - run: the same check (a rejected configuration exits at once), then
//   listens on 127.0.0.1 on the "listen_port" of every "mixed" inbound,
//   accepting and closing connections, until it is killed.
// - version: "sing-box version 1.13.19" and the engine's further lines.
// - generate wg-keypair: "PrivateKey: …" and "PublicKey: …", always the
//   same pair (FAKE_PRIVATE_KEY, FAKE_PUBLIC_KEY below).
//
// Knobs for what only a fake can do, from the environment:
//   BRISVANE_FAKE_VERSION=silent|stderr|blank   how "version" answers
//   BRISVANE_FAKE_LISTEN_DELAY_MS=N             wait before listening
//   BRISVANE_FAKE_CHECK_DELAY_MS=N              wait before answering check
//   BRISVANE_FAKE_ANSWER_204=1                  answer each request on a mixed port with
//                                               "204 No Content" instead of closing at once, so
//                                               that a liveness probe through it passes
//
// It does nothing to die with its parent: that is the application's job.
// Built for Linux and Windows alike (its sockets through Asio). Built with
// BRISVANE_FAKE_ENGINE_MAIN defined, its main is that function instead, for
// a wrapper that does more before it (brisvane-batch-engine).

#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Two valid WireGuard keys (32 bytes each, standard Base64).
constexpr const char* FAKE_PRIVATE_KEY = "sD1y7Pf0f3oPqkDlFH9EKvhOabRGcsXcBm4Sl8WDbWc=";
constexpr const char* FAKE_PUBLIC_KEY = "3YyWmC8ZEHh04uF5F1p1nJ2Xv2AC0lFd/Cn3ygHcTR0=";

int keypair() {
  const std::string mode = env("BRISVANE_FAKE_KEYPAIR");
  if (mode == "hang") {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  if (mode == "nothing") {
    return 0;
  }
  std::printf("PrivateKey: %s\n", FAKE_PRIVATE_KEY);
  if (mode != "private") {
    std::printf("PublicKey: %s\n", FAKE_PUBLIC_KEY);
  }
  return 0;
}

int version() {
  const std::string mode = env("BRISVANE_FAKE_VERSION");
  const char* text =
      "sing-box version 1.13.19\n\nEnvironment: go1.24.6 linux/amd64\nTags: fake\n"
      "Revision: b5ebaa1fc0f2b94256180b95468e73ef53caa27d\nCGO: disabled\n";
  if (mode == "silent") {
    return 0;
  }
  if (mode == "blank") {
    std::fputs("  \n\t\n", stdout);
    return 0;
  }
  std::fputs(text, mode == "stderr" ? stderr : stdout);
  return 0;
}

// The engine's verdict on a configuration: no value when accepted.
std::optional<std::string> verdict(const std::string& file, const std::string& text, Json& config) {
  try {
    config = Json::parse(text);
  } catch (const std::exception&) {
    return "decode config at " + file + ": invalid character looking for beginning of value: row 1, column 1";
  }
  const Json outbounds = config.value("outbounds", Json::array());
  const std::set<std::string> methods = {"none",
                                         "aes-128-gcm",
                                         "aes-256-gcm",
                                         "chacha20-ietf-poly1305",
                                         "2022-blake3-aes-128-gcm",
                                         "2022-blake3-aes-256-gcm"};
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const Json& outbound = outbounds[i];
    const std::string type = outbound.value("type", "");
    if (type == "direct") {
      for (const auto& [key, value] : outbound.items()) {
        if (key != "type" && key != "tag") {
          return "decode config at " + file + ": outbounds[" + std::to_string(i) + "]." + key +
                 ": json: unknown field \"" + key + "\"";
        }
      }
    } else if (type == "shadowsocks" && !methods.contains(outbound.value("method", ""))) {
      return "initialize outbound[" + std::to_string(i) + "]: unknown method: " + outbound.value("method", "");
    }
  }
  std::set<std::string> tags;
  for (const Json& outbound : outbounds) {
    const std::string tag = outbound.value("tag", "");
    if (!tags.insert(tag).second) {
      return "duplicate outbound/endpoint tag: " + tag;
    }
  }
  return std::nullopt;
}

int fatal(const std::string& message) {
  std::fprintf(stderr, "\x1b[31mFATAL\x1b[0m[0000] %s\n", message.c_str());
  return 1;
}

// Reads a request's head and answers 204, then closes.
void answer_204(boost::asio::ip::tcp::socket connection) {
  namespace asio = boost::asio;
  struct Exchange {
    asio::ip::tcp::socket socket;
    std::string head;
  };
  auto exchange = std::make_shared<Exchange>(Exchange{std::move(connection), {}});
  asio::async_read_until(exchange->socket, asio::dynamic_buffer(exchange->head), "\r\n\r\n",
                         [exchange](const boost::system::error_code& error, std::size_t) {
                           if (error) {
                             return;
                           }
                           static const std::string reply =
                               "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                           asio::async_write(exchange->socket, asio::buffer(reply),
                                             [exchange](const boost::system::error_code&, std::size_t) {
                                               boost::system::error_code ignored;
                                               exchange->socket.close(ignored);
                                             });
                         });
}

// Binds 127.0.0.1:port and accepts, closing every connection at once (or
// answering it, see BRISVANE_FAKE_ANSWER_204).
void listen_on(boost::asio::io_context& io, std::list<boost::asio::ip::tcp::acceptor>& acceptors, int port) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor& acceptor = acceptors.emplace_back(io);
  const asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  boost::system::error_code ec;
  acceptor.open(local.protocol(), ec);
#ifndef _WIN32
  // On Windows this option would let the port be taken from another listener.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) {
    acceptor.bind(local, ec);
  }
  if (!ec) {
    acceptor.listen(128, ec);
  }
  if (ec) {
    std::exit(fatal("start inbound/mixed[" + std::to_string(port) + "]: listen tcp: address already in use"));
  }
  struct Loop {
    asio::ip::tcp::acceptor& acceptor;
    bool answer;
    void operator()(const boost::system::error_code& error, asio::ip::tcp::socket connection) const {
      if (!error && answer) {
        answer_204(std::move(connection));
      } else if (!error) {
        boost::system::error_code ignored;
        connection.close(ignored);
      }
      acceptor.async_accept(*this);
    }
  };
  acceptor.async_accept(Loop{acceptor, env("BRISVANE_FAKE_ANSWER_204") == "1"});
}

int run(const Json& config) {
  if (const std::string delay = env("BRISVANE_FAKE_LISTEN_DELAY_MS"); !delay.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
  }
  boost::asio::io_context io(1);
  std::list<boost::asio::ip::tcp::acceptor> acceptors;
  for (const Json& inbound : config.value("inbounds", Json::array())) {
    if (inbound.value("type", "") == "mixed") {
      listen_on(io, acceptors, inbound.value("listen_port", 0));
    }
  }
  // Until killed, with or without listeners.
  const auto work = boost::asio::make_work_guard(io);
  io.run();
  return 0;
}

}  // namespace

#ifdef BRISVANE_FAKE_ENGINE_MAIN
int BRISVANE_FAKE_ENGINE_MAIN(int argc, char** argv) {
#else
int main(int argc, char** argv) {
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "version") {
    return version();
  }
  if (args.size() == 2 && args[0] == "generate" && args[1] == "wg-keypair") {
    return keypair();
  }
  if (args.size() == 3 && (args[0] == "check" || args[0] == "run") && args[1] == "-c") {
    std::ifstream in(args[2], std::ios::binary);
    if (!in) {
      return fatal("read config at " + args[2] + ": open " + args[2] + ": no such file or directory");
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json config;
    if (const std::optional<std::string> rejected = verdict(args[2], text, config)) {
      return fatal(*rejected);
    }
    if (args[0] == "check") {
      if (const std::string delay = env("BRISVANE_FAKE_CHECK_DELAY_MS"); !delay.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
      }
      return 0;
    }
    return run(config);
  }
  std::fputs("Usage: sing-box [command]\n", stderr);
  return 1;
}
