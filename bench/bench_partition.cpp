// Writing the partition document of an account with 1,000 skills, as a receive does after each
// of its steps: the CPU time of partition_document_write_reusing when nothing changed, when one
// placement added its mapping, when a placement changed the cloud record of its skill, and when a
// follows run recorded its summary time beside 50 followed groups; and of
// partition_document_write_reusing_at_keys told which one mapping changed; beside the whole writer
// (partition_document_write) in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "kestrom/contracts/stored/follow_bounds.hpp"
#include "kestrom/contracts/stored/partition.hpp"

namespace {

using kestrom::contracts::CloudSkill;
using kestrom::contracts::Partition;
using kestrom::contracts::SkillState;
using kestrom::contracts::SkillStatus;

constexpr int kSkills = 1000;

std::string id_of(int n) {
  std::string digits = std::to_string(n);
  return "3f2a6c1e-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

CloudSkill cloud_skill_of(int n) {
  CloudSkill skill;
  skill.skill_id = id_of(n);
  skill.owner.kind = "account";
  skill.owner.account_id = "7b1d0f4e-1111-4111-8111-111111111111";
  skill.version = 3;
  skill.metadata.display_name = "Skill number " + std::to_string(n);
  skill.metadata.description =
      "Reads the project's build logs and explains the first failure in plain words.";
  skill.current_revision_id = id_of(n + 100000);
  skill.state = "active";
  skill.updated_at = "2026-12-19T10:00:00Z";
  return skill;
}

SkillState mapping_of(int n) {
  SkillState state;
  state.cloud_id = id_of(n);
  state.local = kestrom::contracts::LocalBinding{id_of(n + 200000), "/home/person/.agents/skills",
                                                 "skill-number-" + std::to_string(n)};
  state.enabled = true;
  state.base.version = 3;
  state.base.revision_id = id_of(n + 100000);
  state.local_hash = std::string(64, 'a');
  state.installed_revision_id = id_of(n + 100000);
  state.status = SkillStatus::Installed;
  return state;
}

// An account whose 1,000 skills are all in the cloud map, `placed` of them placed.
Partition partition_of(int placed) {
  Partition partition = kestrom::contracts::partition_document_new(
      "https://sync.example.test",
      kestrom::contracts::Account{"7b1d0f4e-1111-4111-8111-111111111111",
                                  "9c3e2a5b-2222-4222-8222-222222222222"});
  partition.needs_snapshot = false;
  for (int n = 0; n < kSkills; ++n) partition.cloud.emplace(id_of(n), cloud_skill_of(n));
  for (int n = 0; n < placed; ++n) partition.mappings.emplace(id_of(n), mapping_of(n));
  return partition;
}

template <typename T>
void require_written(const kestrom::Result<T, std::string>& result, benchmark::State& state) {
  if (!result) state.SkipWithError(result.error().c_str());
}

void BM_PartitionWriteWhole(benchmark::State& state) {
  const Partition partition = partition_of(kSkills / 2);
  for (auto _ : state) {
    auto text = kestrom::contracts::partition_document_write(partition);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PartitionWriteWhole)->Unit(benchmark::kMicrosecond);

void BM_PartitionWriteReusingUnchanged(benchmark::State& state) {
  const Partition partition = partition_of(kSkills / 2);
  kestrom::contracts::PartitionTextCache cache;
  require_written(kestrom::contracts::partition_document_write_reusing(partition, cache), state);
  for (auto _ : state) {
    require_written(kestrom::contracts::partition_document_write_reusing(partition, cache), state);
    benchmark::DoNotOptimize(cache.text_size);
  }
}
BENCHMARK(BM_PartitionWriteReusingUnchanged)->Unit(benchmark::kMicrosecond);

// Each write adds one mapping, as a placement does, and takes away the one added before, so the
// document stays the same size across iterations.
void BM_PartitionWriteReusingOneMappingAdded(benchmark::State& state) {
  Partition partition = partition_of(kSkills / 2);
  kestrom::contracts::PartitionTextCache cache;
  require_written(kestrom::contracts::partition_document_write_reusing(partition, cache), state);
  int next = kSkills / 2;
  for (auto _ : state) {
    partition.mappings.erase(id_of(next));
    next = next + 1 < kSkills ? next + 1 : kSkills / 2;
    partition.mappings.emplace(id_of(next), mapping_of(next));
    require_written(kestrom::contracts::partition_document_write_reusing(partition, cache), state);
    benchmark::DoNotOptimize(cache.text_size);
  }
}
BENCHMARK(BM_PartitionWriteReusingOneMappingAdded)->Unit(benchmark::kMicrosecond);

// Each write changes one skill's cloud record, as a received revision does.
void BM_PartitionWriteReusingOneCloudSkillChanged(benchmark::State& state) {
  Partition partition = partition_of(kSkills / 2);
  kestrom::contracts::PartitionTextCache cache;
  require_written(kestrom::contracts::partition_document_write_reusing(partition, cache), state);
  int next = 0;
  for (auto _ : state) {
    ++partition.cloud.at(id_of(next)).version;
    next = (next + 1) % kSkills;
    require_written(kestrom::contracts::partition_document_write_reusing(partition, cache), state);
    benchmark::DoNotOptimize(cache.text_size);
  }
}
BENCHMARK(BM_PartitionWriteReusingOneCloudSkillChanged)->Unit(benchmark::kMicrosecond);

// Each write changes one skill's mapping, as a commit of an edit's noted entries does, and is
// told which: the mappings of every skill, the changed one moving through them.
void BM_PartitionWriteAtKeysOneMappingChanged(benchmark::State& state) {
  Partition partition = partition_of(kSkills);
  kestrom::contracts::PartitionTextCache cache;
  require_written(kestrom::contracts::partition_document_write_reusing(partition, cache), state);
  int next = 0;
  kestrom::contracts::PartitionEntryKeys keys;
  for (auto _ : state) {
    const std::string key = id_of(next);
    SkillState& changed = partition.mappings.at(key);
    changed.local_hash = std::string(64, changed.local_hash == std::string(64, 'a') ? 'b' : 'a');
    next = (next + 337) % kSkills;
    keys.mappings = {key};
    require_written(
        kestrom::contracts::partition_document_write_reusing_at_keys(partition, cache, keys),
        state);
    benchmark::DoNotOptimize(cache.text_size);
  }
}
BENCHMARK(BM_PartitionWriteAtKeysOneMappingChanged)->Unit(benchmark::kMicrosecond);

// Each write changes the follow summary time of an account that follows 50 groups, as every
// follows run does, with the groups' records as they were and no skill.
void BM_PartitionWriteReusingFollowSummaryTime(benchmark::State& state) {
  Partition partition = kestrom::contracts::partition_document_new(
      "https://sync.example.test",
      kestrom::contracts::Account{"7b1d0f4e-1111-4111-8111-111111111111",
                                  "9c3e2a5b-2222-4222-8222-222222222222"});
  for (int n = 0; n < 50; ++n) {
    kestrom::contracts::FollowedGroup group = kestrom::contracts::followed_group_new(id_of(n));
    group.name = "Team " + std::to_string(n);
    group.visibility = "public";
    group.grant = kestrom::contracts::FollowGrant{};
    group.folder = "/home/person/.local/state/kestrom/groups/" + id_of(n);
    partition.follows.groups.emplace(id_of(n), std::move(group));
  }
  kestrom::contracts::PartitionTextCache cache;
  require_written(kestrom::contracts::partition_document_write_reusing(partition, cache), state);
  std::int64_t now = 1'700'000'000'000;
  for (auto _ : state) {
    partition.follows.summarized_at = ++now;
    require_written(kestrom::contracts::partition_document_write_reusing(partition, cache), state);
    benchmark::DoNotOptimize(cache.text_size);
  }
}
BENCHMARK(BM_PartitionWriteReusingFollowSummaryTime)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
