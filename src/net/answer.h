#pragma once
// The rules for reading an answer that need no socket: which heads to skip,
// how the reason phrase is shown, and the whole reading of an answer held in
// memory (what the fuzz target and the tests drive; the client applies the
// same rules to a stream).

#include "core/failure.h"
#include "net/http_client.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brisvane::net {

// Informational answers (103 Early Hints and the like) skipped before the
// real one; a peer that sends more is not speaking HTTP to us.
inline constexpr int MAX_INTERIM_ANSWERS = 8;
inline constexpr std::uint32_t MAX_HEADER_BYTES = 64 * 1024;

// Malformed: a status below 100, which no HTTP peer sends (the parser takes
// any three digits).
enum class HeadKind { Final, Interim, TooManyInterim, Malformed };
// What a head of `status` is after `interim_seen` informational heads.
[[nodiscard]] HeadKind classify_head(unsigned status, int interim_seen);
// The ProtocolError of a head that ends the reading (TooManyInterim, Malformed).
[[nodiscard]] Failure head_failure(HeadKind kind, std::string_view host, unsigned status);

// The reason phrase as shown: decoded lossily, control characters escaped;
// the standard phrase of the status when the peer sent none.
[[nodiscard]] std::string reason_text(std::string_view sent, unsigned status);

// Reads one whole answer from `bytes` as the client reads one from a
// connection: interim heads skipped, header and body limits, the body
// complete. A peer's fault is a Failure (ProtocolError, BodyTooLargeError,
// ConnectError for an answer cut short).
[[nodiscard]] Outcome<Response> parse_answer(std::string_view bytes, std::string_view url,
                                             std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES);

}  // namespace brisvane::net
