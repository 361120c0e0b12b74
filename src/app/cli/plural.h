#pragma once
// Counts with their nouns, in the three forms Russian gives a noun after a
// number: 1 узел, 22 узла, 5 узлов (and 11 узлов, 121 узел).

#include <cstddef>
#include <string>
#include <string_view>

namespace brisvane::cli {

struct NounForms {
  std::string_view one;   // after 1, 21, 101, ... (not 11)
  std::string_view few;   // after 2-4, 22-24, ... (not 12-14)
  std::string_view many;  // after 0, 5-20, 25-30, ...
};

inline constexpr NounForms NODES{"узел", "узла", "узлов"};
inline constexpr NounForms LIVE_NODES{"живой узел", "живых узла", "живых узлов"};
// After "для", "из": the genitive.
inline constexpr NounForms OF_NODES{"узла", "узлов", "узлов"};
inline constexpr NounForms NODE_LISTS{"список узлов", "списка узлов", "списков узлов"};

// The form that goes after `count`.
[[nodiscard]] std::string_view noun_for(std::size_t count, const NounForms& forms);
// `count`, a blank and its form: "22 узла".
[[nodiscard]] std::string counted(std::size_t count, const NounForms& forms);

}  // namespace brisvane::cli
