// The "urltest" group as the engine runs it: probing starts on first use;
// every interval each member gets an HTTP HEAD of the URL, timed from the
// dial to the response head; the current member stays unless another is
// faster by more than the tolerance; members whose last probe failed are
// skipped; the first member serves until a probe answers, and when none does.

#include "runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>

namespace brisvane::lab {
namespace {

// Measures how fast each member of a group answers and hands out the name of the current choice.
// select() returns at once and starts loop() if none is running; loop() spawns a probe_member()
// for each member, waits for the round, lets choose() decide and then pauses. mutex_ guards what
// select() shares with the loop: last_used_, probing_ and selected_. delays_ is written without
// the lock, which relies on the coroutines all running on the one loop of engine_.io().
constexpr auto PROBE_TIMEOUT = std::chrono::seconds(15);

// As filled by parse_probe_url, host has no IPv6 brackets, port falls back to the default of the
// scheme, and path starts with "/".
struct ProbeUrl {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

std::optional<ProbeUrl> parse_probe_url(const std::string& url) {
  ProbeUrl out;
  std::string rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    out.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    out.port = 80;
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // Handled apart because an IPv6 address has colons of its own, and the search for the last colon
  // would take its final group for a port.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      out.port = static_cast<std::uint16_t>(std::stoi(authority.substr(close + 2)));
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      out.port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
    }
  }
  if (out.host.empty()) {
    return std::nullopt;
  }
  return out;
}

// Trust as the engine's Go runtime has it: the system store, or the file
// that SSL_CERT_FILE names (OpenSSL's default paths honour it too).
asio::ssl::context& probe_tls_context() {
  // Built once, on first use, and shared by the TLS probes after that.
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

// Works on a plain socket and on a TLS stream alike. The status code is not looked at: a complete
// head that starts with "HTTP/" counts as an answer, so a 404 does too.
template <typename Stream>
asio::awaitable<bool> head_request(Stream& stream, const ProbeUrl& url) {
  // The Host header names the port just when it is not the default of the scheme: https on 443
  // sends the bare host, https on 8443 sends "host:8443".
  std::string request = fmt::format(
      "HEAD {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: sing-box 1.13.19\r\nConnection: close\r\n\r\n", url.path,
      (url.port == 80 && !url.tls) || (url.port == 443 && url.tls) ? url.host
                                                                   : fmt::format("{}:{}", url.host, url.port));
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), use_tuple);
  if (write_ec) {
    co_return false;
  }
  std::string head;
  // The head may take up to 64 KiB; a longer one ends the read with an error and counts as no
  // answer.
  auto [read_ec, n] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n", use_tuple);
  co_return !read_ec && head.starts_with("HTTP/");
}

}  // namespace

UrlTestGroup::UrlTestGroup(Engine& engine, std::string tag, std::vector<std::string> members, std::string url,
                           std::chrono::nanoseconds interval, std::chrono::milliseconds tolerance,
                           std::chrono::nanoseconds idle_timeout)
    : engine_(engine),
      tag_(std::move(tag)),
      members_(std::move(members)),
      url_(std::move(url)),
      interval_(interval),
      tolerance_(tolerance),
      idle_timeout_(idle_timeout) {}

std::string UrlTestGroup::select() {
  bool start = false;
  std::string member;
  {
    std::lock_guard lock(mutex_);
    last_used_ = std::chrono::steady_clock::now();
    // Read and set under one lock, so that of two callers arriving together just one starts a
    // loop.
    start = !probing_;
    probing_ = true;
    // Needs at least one member, since front() of an empty vector is undefined.
    member = selected_ ? *selected_ : members_.front();
  }
  if (start) {
    // Outside the lock: on the main thread the loop may start at once.
    asio::co_spawn(engine_.io(), loop(), asio::detached);
  }
  return member;
}

// On the main loop.
asio::awaitable<void> UrlTestGroup::loop() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock that select() takes. A use either refreshes last_used_ before
      // this check or finds probing_ false afterwards and starts a new loop, so none is lost.
      if (std::chrono::steady_clock::now() - last_used_ >= idle_timeout_) {
        // Idle: the next use starts probing again.
        probing_ = false;
        break;
      }
    }
    // One round: every member at once; the round ends when the last answers.
    auto round = std::make_shared<asio::steady_timer>(engine_.io(), PROBE_TIMEOUT + std::chrono::seconds(1));
    // The counter and the timer are shared pointers because a slow probe can outlast its round; it
    // then still counts down its own round and not the next one.
    auto remaining = std::make_shared<std::size_t>(members_.size());
    for (const auto& member : members_) {
      asio::co_spawn(engine_.io(), probe_member(member, round, remaining), asio::detached);
    }
    // A probe may finish before this loop waits; then there is nothing to wait for.
    if (*remaining > 0) {
      // The timer serves as a signal: the last probe cancels it, and its expiry after 16 seconds
      // is the fallback. Both outcomes arrive as an error code, and the loop goes on either way.
      [[maybe_unused]] auto [round_ec] = co_await round->async_wait(use_tuple);
    }
    choose();
    // The pause starts when the round is over, so rounds begin one interval plus the length of a
    // round apart.
    asio::steady_timer pause(engine_.io(), interval_);
    [[maybe_unused]] auto [pause_ec] = co_await pause.async_wait(use_tuple);
  }
}

asio::awaitable<void> UrlTestGroup::probe_member(std::string member, std::shared_ptr<asio::steady_timer> round,
                                                 std::shared_ptr<std::size_t> remaining) {
  auto delay = co_await probe(member);
  auto& log = engine_.log();
  if (delay) {
    delays_[member] = *delay;
    if (log.enabled(Level::Debug)) {
      log.write(Level::Debug,
                fmt::format("outbound/urltest[{}]: outbound {} available: {}ms", tag_, member, delay->count()));
    }
  } else {
    // Forgets the old delay, so that choose() passes over a member that has just failed.
    delays_.erase(member);
    if (log.enabled(Level::Debug)) {
      log.write(Level::Debug, fmt::format("outbound/urltest[{}]: outbound {} unavailable", tag_, member));
    }
  }
  // Failed probes count down as well, otherwise a dead member would hold the round until the timer
  // expires.
  if (--*remaining == 0) {
    round->cancel();
  }
}

asio::awaitable<std::optional<std::chrono::milliseconds>> UrlTestGroup::probe(std::string member) {
  auto url = parse_probe_url(url_);
  const Way* way = engine_.resolve(member);
  // A URL that cannot be read or a member that does not resolve counts as a failed probe.
  if (!url || way == nullptr) {
    co_return std::nullopt;
  }
  auto started = std::chrono::steady_clock::now();
  Dialed dialed = co_await engine_.connect(*way, Destination::of(url->host, url->port));
  if (!dialed.socket) {
    co_return std::nullopt;
  }
  tcp::socket& socket = *dialed.socket;
  // Closing the socket makes the pending handshake, write or read end with an error, so a silent
  // server counts as unanswered. It is declared after the socket it refers to and so is destroyed
  // first.
  Deadline deadline(socket.get_executor(), PROBE_TIMEOUT, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  bool answered = false;
  if (url->tls) {
    asio::ssl::stream<tcp::socket&> stream(socket, probe_tls_context());
    SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str());
    // verify_peer alone accepts a trusted certificate for some other host; this ties it to the
    // name in the URL.
    stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (!handshake_ec) {
      bool answer = co_await head_request(stream, *url);
      answered = answer;
    }
  } else {
    bool answer = co_await head_request(socket, *url);
    answered = answer;
  }
  if (!answered) {
    co_return std::nullopt;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The cast cuts off fractions, so an answer after 0.4 ms would read as 0; the lowest delay
  // reported is 1 ms.
  co_return std::max(elapsed, std::chrono::milliseconds(1));
}

void UrlTestGroup::choose() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> best;
  std::chrono::milliseconds best_delay{0};
  // The current member is put in first, so the others have to beat it. If its last probe failed it
  // has no delay, and the first member that answered takes its place.
  if (selected_) {
    auto current = delays_.find(*selected_);
    if (current != delays_.end()) {
      best = *selected_;
      best_delay = current->second;
    }
  }
  for (const auto& member : members_) {
    auto found = delays_.find(member);
    if (found == delays_.end()) {
      continue;
    }
    // With a tolerance of 50 ms and a current delay of 120, a member at 80 does not win (120 > 130
    // is false) but one at 60 does (120 > 110). The margin also holds between newcomers, so list
    // order matters when delays are close.
    if (!best || best_delay > found->second + tolerance_) {
      best = member;
      best_delay = found->second;
    }
  }
  if (best != selected_ && engine_.log().enabled(Level::Info)) {
    engine_.log().write(Level::Info, fmt::format("outbound/urltest[{}]: selected {}", tag_,
                                                 best ? *best : members_.front() + " (no member answered)"));
  }
  // Left empty when no member answered, which makes select() fall back to the first member.
  selected_ = best;
}

}  // namespace brisvane::lab
