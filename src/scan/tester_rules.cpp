#include "scan/tester_rules.h"

#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace brisvane::tester {

namespace {

// The fixed-point text of `value` with `decimals` places, correctly rounded
// from the exact binary value (what printf's "%.*f" gives in the C locale).
std::string fixed_text(double value, int decimals) {
  char buffer[400];  // the longest double in fixed form with a few decimals fits
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, std::max(decimals, 0));
  if (ec != std::errc()) {
    return text::format_real(value);
  }
  return std::string(buffer, end);
}

}  // namespace

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t middle = samples.size() / 2;
  if (samples.size() % 2 == 1) {
    return samples[middle];
  }
  return (samples[middle - 1] + samples[middle]) / 2.0;
}

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) {
    return value;
  }
  const std::string text = fixed_text(value, decimals);
  double rounded = value;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rounded);
  (void)end;
  return ec == std::errc() ? rounded : value;
}

std::string health_error(int status) {
  return "health " + std::to_string(status);
}

std::string hold_text(std::chrono::duration<double> hold) {
  return "оборвался через " + fixed_text(hold.count(), 0) + "с (похоже на DPI)";
}

std::optional<int> port_of_proxy(std::string_view proxy) {
  const std::size_t colon = proxy.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view digits = proxy.substr(colon + 1);
  if (digits.ends_with('/')) {
    digits.remove_suffix(1);
  }
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

std::string member_text(const Json& object, std::string_view name) {
  const auto found = object.find(std::string(name));
  if (found == object.end()) {
    return "";
  }
  const Json& value = *found;
  if (value.is_string()) {
    return value.get<std::string>();
  }
  const bool empty = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                     (value.is_number() && value.get<double>() == 0.0) ||
                     ((value.is_array() || value.is_object()) && value.empty());
  return empty ? std::string() : dump_json(value);
}

std::optional<ExitFields> exit_of_answer(std::string_view body, const MetaEndpoint& service) {
  const std::optional<Json> answer = parse_json(body);
  if (!answer || !answer->is_object()) {
    return std::nullopt;
  }
  std::string ip = member_text(*answer, service.address_field);
  if (ip.empty() || ip.size() > EXIT_TEXT_MAX_BYTES) {
    return std::nullopt;
  }
  std::string country = member_text(*answer, service.country_field);
  if (country.size() > EXIT_TEXT_MAX_BYTES) {
    country.clear();
  }
  std::transform(country.begin(), country.end(), country.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return ExitFields{std::move(ip), std::move(country)};
}

std::optional<double> speed_figure(std::size_t received, std::chrono::duration<double> elapsed,
                                   std::size_t least_bytes) {
  if (received < least_bytes || !(elapsed.count() > 0.0)) {
    return std::nullopt;
  }
  return static_cast<double>(received) * 8.0 / elapsed.count() / 1'000'000.0;
}

std::array<std::uint8_t, STUN_HEADER_BYTES> stun_binding_request(const StunTransaction& id) {
  std::array<std::uint8_t, STUN_HEADER_BYTES> request{};
  request[0] = 0x00;  // Binding Request
  request[1] = 0x01;
  request[2] = 0x00;  // no attributes
  request[3] = 0x00;
  request[4] = static_cast<std::uint8_t>(STUN_MAGIC >> 24);
  request[5] = static_cast<std::uint8_t>(STUN_MAGIC >> 16);
  request[6] = static_cast<std::uint8_t>(STUN_MAGIC >> 8);
  request[7] = static_cast<std::uint8_t>(STUN_MAGIC);
  std::copy(id.begin(), id.end(), request.begin() + 8);
  return request;
}

std::vector<std::uint8_t> socks_udp_datagram(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                                             std::span<const std::uint8_t> payload) {
  // Sized first and filled in place: GCC 12 warns falsely about inserting into a small vector.
  std::vector<std::uint8_t> datagram(SOCKS_UDP_HEADER_BYTES + payload.size());
  datagram[3] = 0x01;  // reserved 00 00, no fragment, IPv4
  std::copy(address.begin(), address.end(), datagram.begin() + 4);
  datagram[8] = static_cast<std::uint8_t>(port >> 8);
  datagram[9] = static_cast<std::uint8_t>(port & 0xFF);
  std::copy(payload.begin(), payload.end(), datagram.begin() + SOCKS_UDP_HEADER_BYTES);
  return datagram;
}

std::optional<std::uint16_t> relay_port_of(const std::array<std::uint8_t, SOCKS_REPLY_BYTES>& reply) {
  if (reply[1] != 0x00) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
}

}  // namespace brisvane::tester
