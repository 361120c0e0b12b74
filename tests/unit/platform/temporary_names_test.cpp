// The temporary files' names: the sweep must find the writer in every name
// replace_file makes, and in no other file of the data folder.

#include "platform/temporary_names.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisvane::platform {
namespace {

TEST(TemporaryNames, TheWriterIsReadFromTheLastMark) {
  struct Case {
    std::string name;
    std::optional<ProcessId> writer;
  };
  const Case cases[] = {
      {"results.json.tmp-123-4", 123},
      {"settings.json.tmp-1-0.tmp-77-2", 77},
      {"notes.tmp-4294967295-1", 4294967295U},
      {"notes.tmp-4294967296-1", std::nullopt},  // no process id is that large
      {"notes.tmp-0-1", std::nullopt},
      {"notes.tmp--1", std::nullopt},
      {"notes.tmp-+5-1", std::nullopt},
      {"notes.tmp-12a-1", std::nullopt},
      {"notes.tmp-abc-1", std::nullopt},
      {"notes.tmp-12", std::nullopt},
      {"notes.tmp-12-1.tmp-", std::nullopt},
      {"results.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporary_file_writer(c.name), c.writer) << c.name;
  }
}

TEST(TemporaryNames, EachSuffixNamesTheRunningProcessAndDiffers) {
  const std::string first = next_temporary_suffix();
  const std::string second = next_temporary_suffix();
  EXPECT_NE(first, second);
  for (const std::string& suffix : {first, second}) {
    EXPECT_EQ(temporary_file_writer("results.json" + suffix), current_process_id()) << suffix;
  }
}

}  // namespace
}  // namespace brisvane::platform
