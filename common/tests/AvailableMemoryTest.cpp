#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "AvailableMemory.h"
#include "ToolRun.h"

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

TEST(CgroupMemoryLeft, TakesTheTightestLimitOfTheCgroupAndItsAncestors) {
  ScratchDirectory v2;
  v2.Put("memory.max", "max\n");
  v2.Put("user/memory.max", "1000000\n");
  v2.Put("user/memory.current", "400000\n");
  v2.Put("user/job/memory.max", "max\n");
  v2.Put("user/job/memory.current", "300000\n");
  ScratchDirectory v1;
  v1.Put("box/memory.limit_in_bytes", "500000\n");
  v1.Put("box/memory.usage_in_bytes", "450000\n");
  v1.Put("big/memory.limit_in_bytes", "9223372036854771712\n");
  v1.Put("big/memory.usage_in_bytes", "450000\n");

  struct Case {
    const char* cgroups;
    std::uint64_t left;
  };
  for (const Case& c : {
           Case{"0::/user/job\n", 600000},
           Case{"0::/\n", kUnlimited},
           Case{"4:memory:/box\n0::/\n", 50000},
           Case{"4:cpu,memory:/box\n0::/user/job\n", 50000},
           Case{"4:memory:/big\n", 9223372036854771712u - 450000},
           Case{"3:cpuset:/box\n", kUnlimited},
           Case{"0::/nowhere\n", kUnlimited},
           Case{"", kUnlimited},
       }) {
    EXPECT_EQ(CgroupMemoryLeft(c.cgroups, v2.path(), v1.path()), c.left) << c.cgroups;
  }
  // Page cache not used lately is reclaimed when the cgroup needs room: it
  // does not count (v2's own inactive_file, v1's total for the hierarchy,
  // which the cgroup's own inactive_file leaves out of children).
  v2.Put("user/memory.stat", "anon 100000\nactive_file 50000\ninactive_file 250000\n");
  v1.Put("box/memory.stat", "inactive_file 1000\ntotal_inactive_file 420000\n");
  struct StatCase {
    const char* cgroups;
    std::uint64_t left;
  };
  for (const StatCase& c : {
           StatCase{"0::/user/job\n", 850000},
           StatCase{"4:memory:/box\n", 470000},
       }) {
    EXPECT_EQ(CgroupMemoryLeft(c.cgroups, v2.path(), v1.path()), c.left) << c.cgroups;
  }
  // More inactive cache than usage (the two are read at different times)
  // leaves the whole limit; a stat file without the line counts no cache.
  v1.Put("box/memory.stat", "total_inactive_file 900000\n");
  EXPECT_EQ(CgroupMemoryLeft("4:memory:/box\n", v2.path(), v1.path()), 500000u);
  v1.Put("box/memory.stat", "cache 400000\n");
  EXPECT_EQ(CgroupMemoryLeft("4:memory:/box\n", v2.path(), v1.path()), 50000u);
  v2.Put("user/memory.stat", "");

  // Usage above the limit leaves nothing.
  v2.Put("user/memory.current", "2000000\n");
  EXPECT_EQ(CgroupMemoryLeft("0::/user/job\n", v2.path(), v1.path()), 0u);

  // A file that opens but cannot be read sets no limit.
  std::filesystem::create_directories(v2 / "odd/memory.max");
  EXPECT_EQ(CgroupMemoryLeft("0::/odd\n", v2.path(), v1.path()), kUnlimited);
  // Without /proc the roots' own files count: a container's cgroup.
  EXPECT_EQ(CgroupMemoryLeft(std::nullopt, v2.path(), v1.path()), kUnlimited);
  v1.Put("memory.limit_in_bytes", "700000\n");
  EXPECT_EQ(CgroupMemoryLeft(std::nullopt, v2.path(), v1.path()), 700000u);
}

TEST(CgroupOutOfMemoryKills, CountsTheCgroupsKillsAndTheirAncestors) {
  ScratchDirectory v2;
  v2.Put("memory.events", "low 0\nhigh 0\nmax 5\noom 2\noom_kill 2\noom_group_kill 0\n");
  v2.Put("job/memory.events", "oom 1\noom_kill 1\n");
  ScratchDirectory v1;
  v1.Put("box/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 4\n");
  v1.Put("old/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\n");  // before Linux 4.13
  struct Case {
    const char* cgroups;
    std::uint64_t kills;
  };
  for (const Case& c : {
           Case{"0::/job\n", 3},
           Case{"0::/\n", 2},
           Case{"4:memory:/box\n", 4},
           Case{"4:memory:/box\n0::/job\n", 7},
           Case{"4:memory:/old\n", 0},
           Case{"4:memory:/nowhere\n", 0},
       }) {
    EXPECT_EQ(CgroupOutOfMemoryKills(c.cgroups, v2.path(), v1.path()), c.kills) << c.cgroups;
  }
}

}  // namespace
