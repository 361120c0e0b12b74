#pragma once
// Counts one open connection of a test peer for as long as it lives, and
// keeps the peer's high-water mark. State needs atomic<int> `open` and `peak`.

namespace brisvane::testing {

template <typename State>
class OpenCount {
 public:
  explicit OpenCount(State& state) : state_(state) {
    const int now = ++state_.open;
    int seen = state_.peak.load();
    while (now > seen && !state_.peak.compare_exchange_weak(seen, now)) {
    }
  }
  ~OpenCount() { --state_.open; }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

 private:
  State& state_;
};

}  // namespace brisvane::testing
