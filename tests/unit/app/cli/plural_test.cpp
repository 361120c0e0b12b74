// The three forms of a noun after a number.

#include "app/cli/plural.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brisvane::cli {
namespace {

// Checks `counted()` against a table of numbers, then against three other noun sets. The last
// digit picks the form, but numbers ending in 11, 12 or 14 take the form for many, so 21 gives
// "узел" while 111 gives "узлов".
TEST(Counted, TakesTheFormTheLastDigitsAsk) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "0 узлов"},     {1, "1 узел"},       {2, "2 узла"},       {4, "4 узла"},       {5, "5 узлов"},
      {11, "11 узлов"},   {12, "12 узлов"},    {14, "14 узлов"},    {15, "15 узлов"},    {21, "21 узел"},
      {22, "22 узла"},    {25, "25 узлов"},    {101, "101 узел"},   {111, "111 узлов"},  {112, "112 узлов"},
      {121, "121 узел"},  {1000, "1000 узлов"}, {1001, "1001 узел"}, {1012, "1012 узлов"}, {1024, "1024 узла"},
  };
  for (const auto& [count, text] : cases) {
    EXPECT_EQ(counted(count, NODES), text);
  }
  EXPECT_EQ(counted(3, LIVE_NODES), "3 живых узла");
  // The set decides the word: one takes "узла" here, which NODES uses for two.
  EXPECT_EQ(counted(1, OF_NODES), "1 узла");
  EXPECT_EQ(counted(21, NODE_LISTS), "21 список узлов");
}

}  // namespace
}  // namespace brisvane::cli
