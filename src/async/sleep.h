#pragma once
// An asynchronous sleep through the injectable clock: a fake clock moves its
// time on and the wait ends at once. Cancelling the awaiting coroutine ends
// the sleep early with Cancelled.

#include "core/clock.h"

#include <boost/asio/awaitable.hpp>

namespace brisvane::async {

boost::asio::awaitable<void> sleep(Clock& clock, Clock::Duration duration);

}  // namespace brisvane::async
