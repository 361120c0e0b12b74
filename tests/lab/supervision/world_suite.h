#pragma once
// The lab world a test suite shares (gtest's suite set-up), apart from
// supervision_lab.h so that the benchmarks can use that without gtest.

#include "lab_world.h"

#include <gtest/gtest.h>

namespace brisvane::lab {

// One lab world for all tests of a suite: started before the first, stopped
// after the last; `Suite::world_options()` says how big. Each test leaves
// every node carrying again, whatever it killed.
template <typename Suite>
class WorldSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new LabWorld(Suite::world_options()); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void TearDown() override {
    for (const LabNode* node : world_->description().with_fault("none")) {
      (void)world_->revive_node(node->id);
    }
  }
  static LabWorldOptions sized(int nodes) {
    LabWorldOptions options;
    options.nodes = nodes;
    return options;
  }

  inline static LabWorld* world_ = nullptr;
};

}  // namespace brisvane::lab
