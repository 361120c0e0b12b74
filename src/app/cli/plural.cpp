#include "app/cli/plural.h"

namespace brisvane::cli {

std::string_view noun_for(std::size_t count, const NounForms& forms) {
  const std::size_t last = count % 10;
  const std::size_t last_two = count % 100;
  if (last_two >= 11 && last_two <= 14) {
    return forms.many;
  }
  if (last == 1) {
    return forms.one;
  }
  if (last >= 2 && last <= 4) {
    return forms.few;
  }
  return forms.many;
}

std::string counted(std::size_t count, const NounForms& forms) {
  return std::to_string(count) + " " + std::string(noun_for(count, forms));
}

}  // namespace brisvane::cli
