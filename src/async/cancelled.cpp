/*
 * Rethrows the stored exception to sort it by type, since an exception_ptr cannot be inspected
 * directly; null and unrelated types give false.
 */
#include "async/cancelled.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace brisvane::async {

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) {
    return false;
  }
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace brisvane::async
