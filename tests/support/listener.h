#pragma once
// The one way a test peer starts listening: on a loopback address, on a port
// the system picks, with the backlog as deep as the system allows.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace brisvane::testing {

// Opens, binds and listens `acceptor`; returns the port it got.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor,
                                        const std::string& address = "127.0.0.1") {
  namespace asio = boost::asio;
  const asio::ip::tcp::endpoint local(asio::ip::make_address(address), 0);
  acceptor.open(local.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(local);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor.local_endpoint().port();
}

}  // namespace brisvane::testing
