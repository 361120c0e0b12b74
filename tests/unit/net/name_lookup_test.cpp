#include "net/name_lookup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

namespace brisvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Names the fake resolver knows: "slow" blocks until the test lets it go.
struct FakeResolver {
  std::promise<void> release_slow;
  std::shared_future<void> slow_released = release_slow.get_future().share();
  std::promise<void> slow_ended;
  std::mutex mutex;
  std::map<std::string, int> calls;

  LookupAnswer operator()(const std::string& host, std::uint16_t port) {
    {
      std::lock_guard lock(mutex);
      ++calls[host];
    }
    if (host == "slow") {
      slow_released.wait();
      slow_ended.set_value();
      return {asio::error::host_not_found, {}};
    }
    if (host == "missing") {
      return {asio::error::host_not_found, {}};
    }
    return {{}, {asio::ip::tcp::endpoint(asio::ip::make_address("203.0.113.7"), port)}};
  }
};

asio::awaitable<std::optional<LookupAnswer>> resolve_within(NameLookup& lookup, std::string host,
                                                            std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  asio::steady_timer deadline(executor, limit);
  deadline.async_wait([&wake](const boost::system::error_code& ec) {
    if (!ec) {
      wake.cancel();
    }
  });
  std::optional<LookupAnswer> answer = co_await lookup.resolve(std::move(host), 443, wake);
  deadline.cancel();
  co_return answer;
}

TEST(NameLookup, ASlowNameHoldsUpNoOtherAndCanBeGivenUp) {
  // Shared with the lookup threads, which may still be in it when the test ends.
  const auto shared_fake = std::make_shared<FakeResolver>();
  FakeResolver& fake = *shared_fake;
  asio::io_context io;
  NameLookup lookup(io.get_executor(),
                    [shared_fake](const std::string& host, std::uint16_t port) { return (*shared_fake)(host, port); });
  std::optional<LookupAnswer> slow;
  std::optional<LookupAnswer> fast[2];
  std::optional<LookupAnswer> missing;
  bool slow_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        slow = co_await resolve_within(lookup, "slow", 50ms);
        slow_done = true;
      },
      asio::detached);
  for (auto& answer : fast) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { answer = co_await resolve_within(lookup, "fast", 5s); }, asio::detached);
  }
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { missing = co_await resolve_within(lookup, "missing", 5s); }, asio::detached);
  io.run();  // ends once the slow wait is given up, while its lookup still blocks

  EXPECT_TRUE(slow_done);
  EXPECT_FALSE(slow.has_value());
  for (const auto& answer : fast) {
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->endpoints.size(), 1u);
    EXPECT_EQ(answer->endpoints[0].port(), 443);
  }
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->error, asio::error::host_not_found);
  {
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.calls["fast"], 1);  // two requests, one lookup
  }

  // Answers are kept; failures are not.
  std::optional<LookupAnswer> again;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        again = co_await resolve_within(lookup, "fast", 5s);
        missing = co_await resolve_within(lookup, "missing", 5s);
      },
      asio::detached);
  io.restart();
  io.run();
  ASSERT_TRUE(again.has_value());
  {
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.calls["fast"], 1);
    EXPECT_EQ(fake.calls["missing"], 2);
  }

  // The abandoned lookup ends after its requester has gone, harmlessly.
  lookup.close();
  fake.release_slow.set_value();
  fake.slow_ended.get_future().wait();
}

}  // namespace
}  // namespace brisvane::net
