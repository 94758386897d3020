// The helper that starts the fake service's program: the CPU lists a benchmark names, and a
// program started on some CPUs runs there and serves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_program.hpp"

namespace kestrom::fake_service {
namespace {

struct CpusCase {
  const char* text;
  std::vector<int> cpus;
};

TEST(FakeProgramCpus, ParsesListsAndRangesAndRefusesAnythingElse) {
  const CpusCase cases[] = {
      {"8", {8}},    {"8,9", {8, 9}}, {"8-10,13", {8, 9, 10, 13}},
      {"0", {0}},    {"", {}},        {"a", {}},
      {"8,", {}},    {",8", {}},      {"9-8", {}},
      {"8-", {}},    {"-8", {}},      {"8 ", {}},
      {"99999", {}},
  };
  for (const CpusCase& c : cases) {
    EXPECT_EQ(program_cpus_parse(c.text), c.cpus) << "'" << c.text << "'";
  }
}

TEST(FakeProgramCpus, AProgramStartedOnOneCpuRunsThereAndServes) {
  const std::vector<int> ours = program_cpus_allowed(0);
  ASSERT_FALSE(ours.empty());
  // The last of ours: a CPU this process may use is one the child may be moved to.
  const std::vector<int> one = {ours.back()};
  FakeServiceProgram apart({}, one);
  ASSERT_FALSE(apart.address().empty());
  EXPECT_EQ(apart.cpus_allowed(), one);
  EXPECT_EQ(program_request("POST", apart.address() + "/__fake/accounts",
                            R"({"displayName":"Ada","deviceName":"computer"})")
                .status,
            201);
  EXPECT_GE(apart.cpu_seconds(), 0.0);

  FakeServiceProgram beside;
  ASSERT_FALSE(beside.address().empty());
  EXPECT_EQ(beside.cpus_allowed(), ours);
}

}  // namespace
}  // namespace kestrom::fake_service
