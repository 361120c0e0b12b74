// The pool's side of an offload must not outlive the loop it answers: a
// blocking caller's loop is destroyed as soon as the awaiting coroutine has
// ended, which may be before a pool thread has let go of what it holds.
// The race is short, so the loop is made and destroyed many times; a timer
// destroyed on a pool thread after its loop shows under the address
// sanitizer (the asan preset).

#include "async/offload.h"
#include "async/run_blocking.h"

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

namespace brisvane::async {
namespace {

boost::asio::awaitable<int> doubled(int value) {
  const int twice = co_await offload([value] { return 2 * value; });
  co_return twice;
}

TEST(OffloadLifetime, ALoopDestroyedRightAfterTheAnswerLeavesNothingBehind) {
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(run_blocking(doubled(i)), 2 * i);
  }
}

}  // namespace
}  // namespace brisvane::async
