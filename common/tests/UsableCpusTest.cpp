#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sched.h>

#include <gtest/gtest.h>

#include "ToolRun.h"
#include "UsableCpus.h"

namespace {

// Stand-ins for sched_getaffinity.
int EightCpus(pid_t, std::size_t bytes, cpu_set_t* mask) {
  // The even CPUs from 0 to 14: eight bits with gaps, so that a count of the set bits gives 8
  // where the highest index would suggest 15.
  for (int cpu = 0; cpu < 16; cpu += 2) {
    CPU_SET_S(cpu, bytes, mask);
  }
  return 0;
}

// A kernel built for 8192 CPUs, 3000 of them in the mask.
int ManyCpus(pid_t, std::size_t bytes, cpu_set_t* mask) {
  // Masks under 1024 bytes are refused. Starting from glibc's CPU_SETSIZE of 1024 CPUs, or 128
  // bytes, and doubling, the caller gets through on its fourth try.
  if (bytes < 8192 / 8) {
    errno = EINVAL;
    return -1;
  }
  for (int cpu = 0; cpu < 3000; ++cpu) {
    CPU_SET_S(cpu, bytes, mask);
  }
  return 0;
}

// An error other than EINVAL ends the search at once, as a larger mask would not help.
int Refused(pid_t, std::size_t, cpu_set_t*) {
  errno = EPERM;
  return -1;
}

// Refuses every size, so the caller's doubling has to stop at its own bound.
int NeverLargeEnough(pid_t, std::size_t, cpu_set_t*) {
  errno = EINVAL;
  return -1;
}

// Succeeds without setting a bit in the mask that the caller has zeroed, so the count is 0 until
// the floor of 1 applies.
int EmptyMask(pid_t, std::size_t, cpu_set_t*) { return 0; }

// TAVIMO_THREADS as the test sets it, unset around each test.
class UsableCpusTest : public testing::Test {
 protected:
  void SetUp() override { unsetenv("TAVIMO_THREADS"); }
  void TearDown() override { unsetenv("TAVIMO_THREADS"); }
};

TEST_F(UsableCpusTest, TakesTheTightestCgroupQuotaWithinTheAffinityMask) {
  ScratchDirectory v2;
  v2.Put("leaf/cpu.max", "200000 100000\n");
  v2.Put("parent/cpu.max", "300000 100000\n");
  // A child without a quota is held to its parent's 3 CPUs; below, the loose child's 7 gives way
  // to its parent's 1.
  v2.Put("parent/child/cpu.max", "max 100000\n");
  v2.Put("tight/cpu.max", "100000 100000\n");
  v2.Put("tight/loose/cpu.max", "700000 100000\n");
  // 150000 / 100000 leaves a remainder and rounds up to 2; the sliver's 1000 / 100000 rounds up
  // from 0 to 1.
  v2.Put("half/cpu.max", "150000 100000\n");
  v2.Put("sliver/cpu.max", "1000 100000\n");
  v2.Put("wide/cpu.max", "1600000 100000\n");
  v2.Put("free/cpu.max", "max 100000\n");
  // From here to the empty file, no line holds a usable quota and period, so each sets no limit
  // and the mask's 8 stands.
  v2.Put("words/cpu.max", "abc 100000\n");
  v2.Put("alone/cpu.max", "200000\n");
  v2.Put("noperiod/cpu.max", "200000 0\n");
  v2.Put("junk/cpu.max", "200000 100000x\n");
  v2.Put("negative/cpu.max", "-200000 100000\n");
  v2.Put("empty/cpu.max", "");
  // A directory where the file should be opens but cannot be read.
  std::filesystem::create_directories(v2 / "unreadable/cpu.max");
  ScratchDirectory v1;
  v1.Put("box/cpu.cfs_quota_us", "250000\n");
  v1.Put("box/cpu.cfs_period_us", "100000\n");
  v1.Put("free/cpu.cfs_quota_us", "-1\n");
  v1.Put("free/cpu.cfs_period_us", "100000\n");
  // It has no period file, and a quota alone sets no limit.
  v1.Put("noperiod/cpu.cfs_quota_us", "200000\n");
  v1.Put("junk/cpu.cfs_quota_us", "2e5\n");
  v1.Put("junk/cpu.cfs_period_us", "100000\n");
  // Where /proc is missing, the roots are the container's own cgroup.
  ScratchDirectory v2Root;
  v2Root.Put("cpu.max", "400000 100000\n");
  ScratchDirectory v1Root;
  v1Root.Put("cpu.cfs_quota_us", "500000\n");
  v1Root.Put("cpu.cfs_period_us", "100000\n");

  struct Case {
    std::optional<std::string> cgroups;
    unsigned cpus;  // within the 8 of the affinity mask
  };
  // With a v1 and a v2 cgroup listed, the tighter wins: the box's 250000 / 100000 rounds up to 3,
  // and the leaf's 2 goes below that.
  for (const Case& c : {
           Case{"0::/leaf\n", 2},
           Case{"0::/parent/child\n", 3},
           Case{"0::/tight/loose\n", 1},
           Case{"0::/half\n", 2},
           Case{"0::/sliver\n", 1},
           Case{"0::/wide\n", 8},
           Case{"0::/free\n", 8},
           Case{"0::/words\n", 8},
           Case{"0::/alone\n", 8},
           Case{"0::/noperiod\n", 8},
           Case{"0::/junk\n", 8},
           Case{"0::/negative\n", 8},
           Case{"0::/empty\n", 8},
           Case{"0::/unreadable\n", 8},
           Case{"0::/nowhere\n", 8},
           Case{"0::/\n", 8},
           Case{"", 8},
           Case{"5:cpu,cpuacct:/box\n0::/\n", 3},
           Case{"5:cpu:/box\n0::/leaf\n", 2},
           Case{"5:cpuset:/box\n", 8},
           Case{"5:cpu,cpuacct:/free\n", 8},
           Case{"5:cpu,cpuacct:/noperiod\n", 8},
           Case{"5:cpu,cpuacct:/junk\n", 8},
           Case{"garbage\n0::/leaf\n", 2},
       }) {
    const std::string shown = c.cgroups.value_or("(no /proc)");
    EXPECT_EQ(UsableCpus({EightCpus, c.cgroups, v2.path(), v1.path()}), c.cpus) << shown;
  }

  // Without /proc: the tighter of the two roots' own quotas.
  EXPECT_EQ(UsableCpus({EightCpus, std::nullopt, v2Root.path(), v1Root.path()}), 4u);
  // The v2 tree has no cpu.max at its top, only in its subdirectories, so the v1 root's 500000 /
  // 100000 = 5 decides.
  EXPECT_EQ(UsableCpus({EightCpus, std::nullopt, v2.path(), v1Root.path()}), 5u);
  EXPECT_EQ(UsableCpus({EightCpus, std::nullopt, v2.path(), v1.path()}), 8u);
}

TEST_F(UsableCpusTest, CountsTheAffinityMaskAndNeverGivesZero) {
  ScratchDirectory none;
  none.Put("leaf/cpu.max", "300000 100000\n");
  struct Case {
    AffinityCall getAffinity;
    const char* name;
    unsigned free;    // under no quota
    unsigned quoted;  // under a quota of 3 CPUs
  };
  // A quota only lowers the count: 3000 falls to 3, while the cases that already give 1 stay
  // there.
  for (const Case& c : {
           Case{EightCpus, "eight CPUs", 8, 3},
           Case{ManyCpus, "3000 CPUs in a mask larger than cpu_set_t", 3000, 3},
           Case{Refused, "the call refused", 1, 1},
           Case{NeverLargeEnough, "no mask large enough", 1, 1},
           Case{EmptyMask, "an empty mask", 1, 1},
       }) {
    EXPECT_EQ(UsableCpus({c.getAffinity, "0::/\n", none.path(), none.path()}), c.free) << c.name;
    EXPECT_EQ(UsableCpus({c.getAffinity, "0::/leaf\n", none.path(), none.path()}), c.quoted)
        << c.name;
    // No cgroup files at all.
    EXPECT_EQ(UsableCpus({c.getAffinity, std::nullopt, none / "missing", none / "missing"}), c.free)
        << c.name;
  }
}

TEST_F(UsableCpusTest, HonoursTheThreadsSettingBelowTheOtherLimits) {
  ScratchDirectory v2;
  v2.Put("leaf/cpu.max", "300000 100000\n");
  struct Case {
    const char* setting;
    unsigned free;    // within 8 CPUs
    unsigned quoted;  // under a quota of 3
  };
  // A setting of 7 is below the mask's 8 but above the quota's 3, so it shows in one column only.
  // 4096 is the largest value accepted and 4097 the first refused.
  for (const Case& c : {
           Case{"1", 1, 1},
           Case{"2", 2, 2},
           Case{"7", 7, 3},
           Case{"4096", 8, 3},
           Case{"0", 8, 3},
           Case{"", 8, 3},
           // The tool refuses these before it starts; elsewhere they mean automatic.
           Case{"abc", 8, 3},
           Case{"4097", 8, 3},
       }) {
    setenv("TAVIMO_THREADS", c.setting, 1);
    EXPECT_EQ(UsableCpus({EightCpus, "0::/\n", v2.path(), v2.path()}), c.free) << c.setting;
    EXPECT_EQ(UsableCpus({EightCpus, "0::/leaf\n", v2.path(), v2.path()}), c.quoted) << c.setting;
  }
}

// The real call, with this thread's mask narrowed as taskset would.
TEST_F(UsableCpusTest, FollowsTheAffinityMaskOfTheThread) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  const unsigned all = UsableCpus();
  EXPECT_GE(all, 1u);
  // Only an upper bound, as the quotas of the machine running the test may allow fewer CPUs than
  // the mask.
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&original)));

  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU already in the thread's mask, since CPU 0 may be outside it.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // The quotas are kept from the call above, but the mask is asked for again, so the narrowing
  // shows.
  EXPECT_EQ(UsableCpus(), 1u);
  EXPECT_EQ(UsableCpus({sched_getaffinity, "", "", ""}), 1u);
  // Puts the mask back, so that tests run later in this thread get all their CPUs.
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(UsableCpus({sched_getaffinity, "", "", ""}),
            static_cast<unsigned>(CPU_COUNT(&original)));
}

}  // namespace
