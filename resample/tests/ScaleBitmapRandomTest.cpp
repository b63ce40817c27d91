// The kernels against the plain definition on many random sources and sizes.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KernelTargets.h"
#include "ReferenceScaleBitmap.h"
#include "ScaleBitmap.h"
#include "StartThreads.h"
#include "TestBitmaps.h"

namespace {

// On every kernel target, and in one band or several (rows split between
// threads, each band with sums of its own, even bands of a single row).
void ExpectSameAsReference(FIBITMAP* source, unsigned newWidth, unsigned newHeight) {
  Bitmap expected(ReferenceScaleBitmap(source, newWidth, newHeight));
  const Rows expectedRows = PixelRows(expected.get());
  for (KernelTarget target : RunnableKernelTargets()) {
    for (unsigned bands : {1u, 2u, 5u, newHeight}) {
      Bitmap actual(ScaleBitmap(source, newWidth, newHeight, target, bands));
      ASSERT_TRUE(actual);
      ASSERT_EQ(PixelRows(actual.get()), expectedRows)
          << KernelTargetName(target) << ", " << bands << " bands: " << FreeImage_GetBPP(source)
          << "-bit " << FreeImage_GetWidth(source) << " x " << FreeImage_GetHeight(source) << " to "
          << newWidth << " x " << newHeight;
    }
  }
}

TEST(ScaleBitmapRandom, MatchesTheDefinitionForEveryNarrowWidth) {
  // Every width up to 70 covers each remainder of the 8- and 16-element
  // SIMD steps at both depths; the random fill of each source includes its
  // row alignment bytes, which the kernels read past but must not use.
  std::mt19937 random(20261221);
  for (unsigned bpp : {8u, 24u}) {
    for (unsigned width = 1; width <= 70; ++width) {
      const unsigned height = width % 3 == 0 ? 1 : 1 + random() % 9;
      Bitmap source = MakeRandomBitmap(bpp, width, height, random());
      for (unsigned newWidth :
           {1u, width, 2 * width + 1, 1 + static_cast<unsigned>(random() % 80)}) {
        const unsigned newHeight = 1 + random() % 20;
        ExpectSameAsReference(source.get(), newWidth, newHeight);
      }
    }
  }
}

TEST(ScaleBitmapRandom, MatchesTheDefinitionAtRandomRatios) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> logRatio(-2.5, 2.5);
  for (int trial = 0; trial < 300; ++trial) {
    const unsigned bpp = trial % 2 ? 24 : 8;
    const unsigned width = 1 + random() % 900;
    const unsigned height = 1 + random() % 60;
    Bitmap source = MakeRandomBitmap(bpp, width, height, random());
    const double ratio = std::exp(logRatio(random));
    const unsigned newWidth = std::max(1u, std::min(1500u, static_cast<unsigned>(width * ratio)));
    const unsigned newHeight = std::max(1u, std::min(120u, static_cast<unsigned>(height * ratio)));
    ExpectSameAsReference(source.get(), newWidth, newHeight);
  }
}

TEST(ScaleBitmapRandom, ChoosesBandsByTheDestinationsSize) {
  EXPECT_EQ(BandsFor(1000, 16), 1u);
  EXPECT_EQ(BandsFor(std::uint64_t{8000} * 6000 * 3, 1), 1u);
  EXPECT_EQ(BandsFor(std::uint64_t{8000} * 6000 * 3, 15), 15u);
  EXPECT_EQ(BandsFor(3 << 19, 15), 3u);
}

TEST(ScaleBitmapRandom, MatchesTheDefinitionAtCommonRatios) {
  std::mt19937 random(11);
  for (unsigned bpp : {8u, 24u}) {
    Bitmap source = MakeRandomBitmap(bpp, 1031, 37, random());
    for (double ratio : {2.0, 0.5, 1.37, 1.0 / 3.0, 0.1, 7.0}) {
      SCOPED_TRACE(ratio);
      ExpectSameAsReference(source.get(), static_cast<unsigned>(1031 * ratio),
                            static_cast<unsigned>(37 * ratio));
    }
    // Whole steps, where every weight is 0 or 1 and the kernels copy.
    Bitmap even = MakeRandomBitmap(bpp, 1030, 36, random());
    for (unsigned divisor : {1u, 2u, 5u}) {
      SCOPED_TRACE(divisor);
      ExpectSameAsReference(even.get(), 1030 / divisor, 36 / divisor);
    }
  }
}

TEST(ScaleBitmapRandom, MatchesTheDefinitionWherePixelsArePicked) {
  // Every fx and fy 0: half the width, and a whole step of rows (1, 2 or
  // 3, or a single row). 8-bit rows of fewer than 16 pixels, exactly 16,
  // and 16 and more with a tail; 24-bit rows of 1 and 2 pixels, where the
  // last pixel is copied apart. Beside them, near-misses that take the
  // other loops: an odd source width (sx just above 2) and rows at a step
  // of 2.5.
  std::mt19937 random(37);
  struct Case {
    unsigned width, height, newWidth, newHeight;
  };
  for (unsigned bpp : {8u, 24u}) {
    for (Case c :
         {Case{2, 1, 1, 1}, Case{2, 6, 1, 3}, Case{4, 5, 2, 5}, Case{10, 9, 5, 3},
          Case{30, 8, 15, 4}, Case{32, 4, 16, 2}, Case{34, 7, 17, 7}, Case{66, 12, 33, 4},
          Case{94, 3, 47, 1}, Case{1030, 10, 515, 5}, Case{67, 8, 33, 4}, Case{66, 5, 33, 2}}) {
      Bitmap source = MakeRandomBitmap(bpp, c.width, c.height, random());
      ExpectSameAsReference(source.get(), c.newWidth, c.newHeight);
    }
  }
}

TEST(ScaleBitmapRandom, MatchesTheDefinitionWhereEveryWeightIsAPowerOfTwoFraction) {
  // Weights that are multiples of 1/2^K for K up to 7 make every double
  // operation exact, and the SIMD kernels take integer loops there. Beside
  // them: K = 8, windows too wide for those loops (shrinking to 0.4) and
  // rows narrower than a window, which take the double loops.
  std::mt19937 random(29);
  struct Case {
    unsigned width, height, newWidth, newHeight;
  };
  for (unsigned bpp : {8u, 24u}) {
    for (Case c : {Case{301, 23, 602, 46}, Case{97, 40, 388, 80}, Case{33, 9, 264, 72},
                   Case{5, 3, 640, 384}, Case{3, 2, 768, 4}, Case{160, 33, 256, 22},
                   Case{250, 12, 100, 24}, Case{4, 5, 8, 10}, Case{400, 7, 400, 14}}) {
      Bitmap source = MakeRandomBitmap(bpp, c.width, c.height, random());
      ExpectSameAsReference(source.get(), c.newWidth, c.newHeight);
    }
  }
}

TEST(ScaleBitmapRandom, MatchesTheDefinitionOnFlatAreas) {
  // Where all four neighbours are equal, v lies on or next to a whole
  // number, and the single-precision loops must leave nearly every element
  // to the double definition; halves of two levels put v on halves.
  for (unsigned bpp : {8u, 24u}) {
    for (int level : {0, 1, 128, 255, -1}) {
      Bitmap source(FreeImage_Allocate(333, 41, static_cast<int>(bpp)));
      BYTE* bits = FreeImage_GetBits(source.get());
      const unsigned pitch = FreeImage_GetPitch(source.get());
      for (unsigned y = 0; y < 41; ++y) {
        for (unsigned x = 0; x < pitch; ++x) {
          bits[y * pitch + x] = static_cast<BYTE>(level >= 0 ? level : (x / 7 + y / 5) % 2 * 255);
        }
      }
      for (auto [newWidth, newHeight] : {std::pair{456u, 56u}, {203u, 25u}}) {
        SCOPED_TRACE(level);
        ExpectSameAsReference(source.get(), newWidth, newHeight);
      }
    }
  }
}

TEST(ScaleBitmapRandom, GivesTheBytesWhateverScratchAllocationFails) {
  // From the k-th allocation of kernel scratch on, every one fails, for
  // each k up to past the last: each path's plan and each band's sums fall
  // back in turn (integer, single-precision and double loops, copies).
  std::mt19937 random(31);
  struct Case {
    unsigned bpp, width, height, newWidth, newHeight;
  };
  for (Case c : {Case{8, 300, 20, 600, 40}, Case{24, 300, 20, 411, 27}, Case{8, 300, 20, 183, 12},
                 Case{24, 300, 20, 150, 10}, Case{8, 300, 20, 90, 6}}) {
    Bitmap source = MakeRandomBitmap(c.bpp, c.width, c.height, random());
    Bitmap expected(ReferenceScaleBitmap(source.get(), c.newWidth, c.newHeight));
    const Rows expectedRows = PixelRows(expected.get());
    for (KernelTarget target : RunnableKernelTargets()) {
      for (unsigned bands : {1u, 3u}) {
        for (int allocations = 0; allocations <= 6; ++allocations) {
          FailKernelScratchForTesting(allocations);
          Bitmap actual(ScaleBitmap(source.get(), c.newWidth, c.newHeight, target, bands));
          FailKernelScratchForTesting(-1);
          ASSERT_TRUE(actual);
          EXPECT_EQ(PixelRows(actual.get()), expectedRows)
              << KernelTargetName(target) << ", " << bands << " bands, " << allocations
              << " allocations: " << c.bpp << "-bit to " << c.newWidth << " x " << c.newHeight;
        }
      }
    }
  }
}

TEST(ScaleBitmapRandom, MatchesTheDefinitionOnImagesTooWideForOnePlan) {
  // The plan of a row this wide exceeds the scratch budget of so small an
  // image: bands split the columns and plan strip by strip.
  std::mt19937 random(13);
  for (unsigned bpp : {8u, 24u}) {
    Bitmap source = MakeRandomBitmap(bpp, 20011, 3, random());
    for (double ratio : {2.0, 0.61, 1.37}) {
      SCOPED_TRACE(ratio);
      ExpectSameAsReference(source.get(), static_cast<unsigned>(20011 * ratio),
                            static_cast<unsigned>(3 * ratio));
    }
  }
}

// One band's bytes, for comparison with banded runs.
Rows OneBand(FIBITMAP* source, unsigned newWidth, unsigned newHeight, KernelTarget target) {
  Bitmap single(ScaleBitmap(source, newWidth, newHeight, target, 1));
  return PixelRows(single.get());
}

TEST(ScaleBitmapRandom, GivesTheOneThreadBytesOnManyThreads) {
  std::mt19937 random(17);
  Bitmap tall = MakeRandomBitmap(24, 600, 300, random());
  Bitmap wide = MakeRandomBitmap(8, 30000, 4, random());
  for (KernelTarget target : RunnableKernelTargets()) {
    for (auto [source, newWidth, newHeight] : {std::tuple{tall.get(), 366u, 183u},
                                               {tall.get(), 1200u, 600u},
                                               {wide.get(), 41100u, 5u}}) {
      const Rows expected = OneBand(source, newWidth, newHeight, target);
      for (unsigned bands : {2u, 3u, 15u}) {
        Bitmap banded(ScaleBitmap(source, newWidth, newHeight, target, bands));
        EXPECT_EQ(PixelRows(banded.get()), expected)
            << KernelTargetName(target) << ", " << bands << " bands, " << newWidth << " x "
            << newHeight;
      }
    }
  }
}

TEST(ScaleBitmapRandom, RunsTheBandsItGetsNoThreadForOnTheCallersThread) {
  std::mt19937 random(19);
  Bitmap tall = MakeRandomBitmap(8, 700, 500, random());
  Bitmap wide = MakeRandomBitmap(24, 20000, 3, random());
  const KernelTarget target = FastestKernelTarget();
  for (auto [source, newWidth, newHeight] :
       {std::tuple{tall.get(), 959u, 685u}, {wide.get(), 27400u, 4u}}) {
    const Rows expected = OneBand(source, newWidth, newHeight, target);
    // No thread at all, then one thread before the system refuses more.
    for (ThreadStartFailure failure :
         {ThreadStartFailure::kRefused, ThreadStartFailure::kNoMemory}) {
      for (int threads : {0, 1}) {
        FailThreadStartsAfterForTesting(threads, failure);
        Bitmap banded(ScaleBitmap(source, newWidth, newHeight, target, 4));
        FailThreadStartsAfterForTesting(-1);
        ASSERT_TRUE(banded);
        EXPECT_EQ(PixelRows(banded.get()), expected)
            << threads << " threads, " << newWidth << ", " << static_cast<int>(failure);
      }
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST(ScaleBitmapRandom, WorksOnItsStackWhenTheHeapHasNoRoom) {
  // In a child whose address space is capped just above what it holds, the
  // plan, the sums and the band threads all fail to be allocated.
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers need more address space than such a cap leaves";
  }
  std::mt19937 random(23);
  for (auto [bpp, width, height, newWidth, newHeight] :
       {std::tuple{24u, 3000u, 40u, 7400u, 90u}, {8u, 9000u, 2u, 24700u, 5u}}) {
    Bitmap source = MakeRandomBitmap(bpp, width, height, random());
    Bitmap expected(ReferenceScaleBitmap(source.get(), newWidth, newHeight));
    Bitmap destination(FreeImage_Allocate(static_cast<int>(newWidth), static_cast<int>(newHeight),
                                          static_cast<int>(bpp)));
    const std::vector<KernelTarget> targets = RunnableKernelTargets();
    const std::size_t bytes = std::size_t{FreeImage_GetPitch(expected.get())} * newHeight;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Nothing here may allocate but the resize.
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 10);
      const rlimit limit{cap, cap};
      setrlimit(RLIMIT_AS, &limit);
      // What the heap still has free from earlier tests goes too.
      // (Kept in a volatile, or the compiler may leave the calls out.)
      void* volatile held = nullptr;
      for (std::size_t size : {1u << 20, 1u << 16, 1u << 12, 1u << 8, 1u << 4}) {
        while ((held = std::malloc(size)) != nullptr) {
        }
      }
      held = std::malloc(1 << 16);
      const bool allocationFails = held == nullptr;
      for (KernelTarget target : targets) {
        FillScaledPixels(target, source.get(), destination.get(), 4);
        if (std::memcmp(FreeImage_GetBits(destination.get()), FreeImage_GetBits(expected.get()),
                        bytes) != 0) {
          _exit(1);
        }
      }
      _exit(allocationFails ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 2) << "the heap still had room";
    EXPECT_EQ(WEXITSTATUS(status), 0) << bpp << "-bit, " << newWidth << " x " << newHeight;
  }
}

}  // namespace
