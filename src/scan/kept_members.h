#pragma once
// The members of a stored JSON object that a store could not read, kept in
// their places: the file written back holds them as they were, so that one
// odd member (a hand edit, a later version's form) costs its own entry and
// nothing else.

#include "core/json.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::scan_files {

class KeptMembers {
 public:
  // `name` stood after `before` readable members; members are kept in file order.
  void keep(std::size_t before, std::string name, Json value) {
    members_.push_back({before, std::move(name), std::move(value)});
  }

  // Forgets the member `name`, whose place a readable member takes: the
  // number of readable members before that place, or none when no member
  // is kept under that name.
  std::optional<std::size_t> take(std::string_view name) {
    const auto found =
        std::find_if(members_.begin(), members_.end(), [name](const Member& member) { return member.name == name; });
    if (found == members_.end()) {
      return std::nullopt;
    }
    const std::size_t before = found->before;
    // Those that followed it now follow the readable member as well.
    for (auto next = members_.erase(found); next != members_.end(); ++next) {
      ++next->before;
    }
    return before;
  }

  // Writes the readable members (write(i) for i below `readable`) with the
  // kept ones between them, each where it stood.
  template <typename WriteReadable>
  void interleave(Json& object, std::size_t readable, WriteReadable write) const {
    auto kept = members_.begin();
    for (std::size_t i = 0; i < readable; ++i) {
      for (; kept != members_.end() && kept->before <= i; ++kept) {
        object[kept->name] = kept->value;
      }
      write(i);
    }
    for (; kept != members_.end(); ++kept) {
      object[kept->name] = kept->value;
    }
  }

  [[nodiscard]] bool empty() const { return members_.empty(); }
  [[nodiscard]] std::size_t size() const { return members_.size(); }

  bool operator==(const KeptMembers&) const = default;

 private:
  struct Member {
    std::size_t before;
    std::string name;
    Json value;

    bool operator==(const Member&) const = default;
  };
  std::vector<Member> members_;
};

}  // namespace brisvane::scan_files
