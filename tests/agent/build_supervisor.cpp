// Every agent test starts with the build's own supervisor, whatever an
// earlier test in the same process set.
#include <gtest/gtest.h>

#include "src/agent/supervised_process.hpp"

namespace {

class BuildSupervisor : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    quarn_desktop::agent::set_agent_supervisor_path(QUARN_TEST_AGENT_SUPERVISOR);
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new BuildSupervisor);
  return true;
}();

}  // namespace
