// libFuzzer target for the reading of an answer: any bytes, read as a whole
// answer under a small body limit, must give either a final answer (a
// status of 100-999 that is not an interim one, a body within the limit, a
// reason safe to print) or a failure of the three kinds a peer can cause,
// with a printable message; never a crash or an exception. An answer read
// under the small limit reads the same under a large one.

#include "core/text.h"
#include "net/answer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::size_t SMALL_LIMIT = 1000;

bool printable(std::string_view text) {
  return brisvane::text::is_valid_utf8(text) && brisvane::text::printable(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisvane;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome<net::Response> answer = net::parse_answer(input, "fuzz.example", SMALL_LIMIT);
  if (!answer.ok()) {
    const Failure& failure = answer.failure();
    if ((failure.kind != "ProtocolError" && failure.kind != "BodyTooLargeError" && failure.kind != "ConnectError") ||
        !printable(failure.message)) {
      std::abort();
    }
    return 0;
  }
  const net::Response& response = answer.value();
  const bool interim = response.status >= 100 && response.status < 200 && response.status != 101;
  if (response.status < 100 || response.status > 999 || interim || response.body.size() > SMALL_LIMIT ||
      !printable(response.reason) || response.reason == "<unknown-status>" || response.url != "fuzz.example") {
    std::abort();
  }
  const Outcome<net::Response> roomy = net::parse_answer(input, "fuzz.example", 1u << 20);
  if (!roomy.ok() || roomy->status != response.status || roomy->body != response.body ||
      roomy->headers != response.headers) {
    std::abort();
  }
  return 0;
}
