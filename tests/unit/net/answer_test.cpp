// The reading of a whole answer held in memory, by the rules the client
// applies to a connection: every framing, interim heads and their cap, the
// header and body limits, answers cut short, and reason phrases made safe.

#include "net/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::net {
namespace {

constexpr const char* URL = "https://example.org/x";

std::string interim_heads(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Even positions give a 103 with a header field and odd ones a bare 100, so a count of 1 is a
    // 103 alone. The Link field makes it visible if an interim head's fields leak into the final
    // answer.
    out += i % 2 == 0 ? "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                      : "HTTP/1.1 100 Continue\r\n\r\n";
  }
  return out;
}

// "{status} {reason} | {body}" of an answer, or "{kind}: {message}" of a failure.
std::string read(const std::string& bytes, std::size_t limit = 1000) {
  const Outcome<Response> answer = parse_answer(bytes, URL, limit);
  if (!answer.ok()) {
    return answer.failure().text();
  }
  // The status is printed as a number and the separators are always there, so an empty body shows
  // as "204 No Content | " with nothing behind the bar.
  return std::to_string(answer->status) + " " + answer->reason + " | " + answer->body;
}

TEST(Answer, ReadsEveryFramingAndSkipsInterimHeads) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string read;
  };
  // In the chunked case the pieces "hello", a single blank and "world" join to "hello world",
  // while the extension after the size and the trailer field leave no trace in the body. The
  // status 101 is below 200 and yet ends the reading, because it is not skipped like 100 and 103.
  const std::vector<Case> cases{
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200 OK | hello"},
      {"content-length, bytes beyond it ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "200 OK | he"},
      {"chunked with extensions and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nT: "
       "1\r\n\r\n",
       "200 OK | hello world"},
      {"until close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end", "200 OK | to the end"},
      {"until close, nothing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "200 OK | "},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", "204 No Content | "},
      {"interim heads skipped", interim_heads(2) + "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       "201 Created | ok"},
      {"as many interim heads as allowed",
       interim_heads(MAX_INTERIM_ANSWERS) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "200 OK | ok"},
      {"101 is an answer of its own", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
       "101 Switching Protocols | "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.bytes), c.read);
  }

  // The final head's fields, none of the interim ones'.
  const Outcome<Response> answer =
      parse_answer(interim_heads(1) + "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 0\r\n\r\n", URL);
  ASSERT_TRUE(answer.ok());
  // Compares the whole list in the order sent, so one field left over from the 103 head would fail
  // the test.
  EXPECT_EQ(answer->headers, (Headers{{"X-Final", "yes"}, {"Content-Length", "0"}}));
  EXPECT_EQ(answer->url, URL);
}

TEST(Answer, PeersThatBreakTheRulesFail) {
  const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Bytes that end too early give this one message, wherever in the head or body they stop.
  const std::string cut = "ConnectError: соединение закрыто до конца ответа: " + std::string(URL);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t limit;
    std::string read;
  };
  // A declared length of 1001 fails on the header alone: no body was sent, and yet the result is
  // not the message for a cut answer. In the chunked case 3e8 is 1000, so the first chunk just
  // fills the limit and the single byte after it goes over. A status is reported as a number, so
  // 050 appears as 50. The header value alone is as long as the header limit, so the whole head
  // must exceed it.
  const std::vector<Case> cases{
      // More interim heads than the cap: a failure, never the final answer behind them.
      {"too many interim heads", interim_heads(MAX_INTERIM_ANSWERS + 1) + final_answer, 1000,
       "ProtocolError: слишком много промежуточных ответов: " + std::string(URL)},
      {"a status below 100", "HTTP/1.1 050 Odd\r\nContent-Length: 2\r\n\r\nok", 1000,
       "ProtocolError: ответ не по протоколу HTTP от " + std::string(URL) + " (код ответа 50)"},
      {"interim head, then a status below 100", interim_heads(1) + "HTTP/1.1 099 X\r\n\r\n", 1000,
       "ProtocolError: ответ не по протоколу HTTP от " + std::string(URL) + " (код ответа 99)"},
      {"headers over the limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(MAX_HEADER_BYTES, 'h') + "\r\nContent-Length: 0\r\n\r\n", 1000,
       "ProtocolError: слишком длинные заголовки ответа: " + std::string(URL)},
      {"declared length over the limit, no body sent", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", 1000,
       "BodyTooLargeError: ответ больше 1000 байт: " + std::string(URL)},
      {"chunks over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'c') +
           "\r\n1\r\nc\r\n0\r\n\r\n",
       1000, "BodyTooLargeError: ответ больше 1000 байт: " + std::string(URL)},
      {"until close over the limit", "HTTP/1.0 200 OK\r\n\r\n" + std::string(1001, 'u'), 1000,
       "BodyTooLargeError: ответ больше 1000 байт: " + std::string(URL)},
      {"nothing at all", "", 1000, cut},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", 1000, cut},
      {"interim head and nothing after", interim_heads(1), 1000, cut},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 1000, cut},
      {"chunked without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 1000,
       cut},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 1000, cut},
      {"chunk size cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5", 1000, cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.bytes, c.limit), c.read);
  }
  // A body exactly at the limit is fine in every framing.
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour", 4), "200 OK | four");
  // The size line and the closing chunk do not count towards the limit; only the 4 bytes of
  // content do.
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfour\r\n0\r\n\r\n", 4), "200 OK | four");
  EXPECT_EQ(read("HTTP/1.0 200 OK\r\n\r\nfour", 4), "200 OK | four");

  for (const std::string junk :
       {"\x16\x03\x01\xff junk\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    SCOPED_TRACE(junk);
    // rfind from position 0 finds the text only at the very start, so this tests a prefix. What
    // follows the URL depends on the kind of junk and is left open.
    EXPECT_EQ(read(junk).rfind("ProtocolError: ответ не по протоколу HTTP от " + std::string(URL), 0), 0u)
        << read(junk);
  }
}

TEST(Answer, ReasonPhrasesAreShownSafely) {
  struct Case {
    const char* name;
    std::string sent;
    std::string shown;
  };
  // The CSI case is split into two literals because a hex escape takes in all hex digits that
  // follow, and "\x9b31" would be read as one escape. A control character in valid UTF-8 is shown
  // by its number, while bytes that are not UTF-8 become one replacement character each (EF BF
  // BD).
  const std::vector<Case> cases{
      {"plain", "Not Found", "Not Found"},
      {"a C1 control in UTF-8 (CSI)",
       "Not\xc2\x9b"
       "31m Found",
       "Not\\u009b31m Found"},
      {"8-bit C1 bytes, not UTF-8", "Bad\x9b\x85", "Bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"a tab", "Tab\there", "Tab\\there"},
      {"non-ASCII text", "Не найдено", "Не найдено"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome<Response> answer = parse_answer("HTTP/1.1 404 " + c.sent + "\r\nContent-Length: 0\r\n\r\n", URL);
    ASSERT_TRUE(answer.ok()) << answer.failure().text();
    EXPECT_EQ(answer->reason, c.shown);
    // The failure carries the phrase as shown, not as sent, so a message built from it brings no
    // raw control characters along.
    EXPECT_EQ(answer->status_failure()->text(), "HttpStatusError: 404 " + c.shown);
  }
  // The parser refuses C0 controls such as ESC in a reason; shown alone they are escaped.
  EXPECT_EQ(read("HTTP/1.1 404 Esc\x1b[2J\r\nContent-Length: 0\r\n\r\n").rfind("ProtocolError: ", 0), 0u);
  // Calls reason_text directly, because a phrase with these characters does not get through
  // parse_answer. Each control character becomes a visible escape and the printable "[2J" stays.
  EXPECT_EQ(reason_text("Esc\x1b[2J\r\n\x7f", 404), "Esc\\x1b[2J\\r\\n\\x7f");
}

TEST(Answer, AnEmptyReasonIsTheStandardPhraseIfThereIsOne) {
  // The blank after 503 is there but no phrase follows, so the standard one is filled in.
  EXPECT_EQ(read("HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n"), "503 Service Unavailable | ");
  EXPECT_EQ(reason_text("", 404), "Not Found");
  EXPECT_EQ(reason_text("", 200), "OK");
  // Statuses without a standard phrase keep an empty reason instead of getting an invented one.
  for (unsigned status : {299u, 598u, 999u}) {
    EXPECT_EQ(reason_text("", status), "") << status;
  }
  // The two blanks are the one before the empty reason and the one before the bar, both added by
  // read.
  EXPECT_EQ(read("HTTP/1.1 598 \r\nContent-Length: 0\r\n\r\n"), "598  | ");
  const Outcome<Response> unknown = parse_answer("HTTP/1.1 598 \r\nContent-Length: 0\r\n\r\n", URL);
  ASSERT_TRUE(unknown.ok());
  // With no reason the failure text ends right after the number, without a trailing blank.
  EXPECT_EQ(unknown->status_failure()->text(), "HttpStatusError: 598");
}

TEST(Answer, HeadsAreSortedByStatusAndCount) {
  struct Row {
    unsigned status;
    int interim_seen;
    HeadKind kind;
  };
  // interim_seen counts the heads before this one. With one less than the cap behind it, a 103 is
  // still accepted and fills the cap; with the cap already reached, the next one is too many.
  // Final heads, including 101, are accepted at any count in the table, so an answer preceded by
  // exactly MAX_INTERIM_ANSWERS interim heads can still be read.
  const std::vector<Row> rows{
      {0, 0, HeadKind::Malformed},
      {99, 0, HeadKind::Malformed},
      {100, 0, HeadKind::Interim},
      {103, MAX_INTERIM_ANSWERS - 1, HeadKind::Interim},
      {103, MAX_INTERIM_ANSWERS, HeadKind::TooManyInterim},
      {199, 0, HeadKind::Interim},
      {101, 0, HeadKind::Final},
      {101, MAX_INTERIM_ANSWERS, HeadKind::Final},
      {200, 0, HeadKind::Final},
      {200, MAX_INTERIM_ANSWERS, HeadKind::Final},
      {999, 0, HeadKind::Final},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(classify_head(row.status, row.interim_seen), row.kind) << row.status << " after " << row.interim_seen;
  }
}

}  // namespace
}  // namespace brisvane::net
