// Rows filled from a plan, in any split into calls, against the whole fill.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KernelTargets.h"
#include "ScaleBitmap.h"
#include "ScalePlan.h"
#include "TestBitmaps.h"

namespace {

// A resize that one of the kernels' paths takes on some target.
struct PathCase {
  const char* path;
  unsigned width, height, newWidth, newHeight;
};

const PathCase kPathCases[] = {
    {"halving at 0.5", 300, 90, 150, 45},
    {"picking blocks at whole steps of 1 and 3", 300, 93, 300, 31},
    {"picking through quads at whole steps of 3", 300, 93, 100, 31},
    {"integer loops at 2", 150, 45, 300, 90},
    {"integer loops at 4 across, 2 down", 75, 45, 300, 90},
    {"single precision at 1.37", 219, 66, 300, 90},
    {"single precision at 0.61", 492, 148, 300, 90},
    {"double loops without windows at 0.1", 3000, 900, 300, 90},
    {"column strips of a very wide row", 30011, 3, 60022, 17},
};

// The geometry of a source of that size and kind, with no pixels anywhere.
SourceGeometry GeometryOnly(unsigned width, unsigned height, unsigned bpp) {
  SourceGeometry geometry;
  geometry.width = width;
  geometry.height = height;
  geometry.bpp = bpp;
  return geometry;
}

// One split of rows 0 .. height - 1 into calls: the first row of each call,
// in the order they are made.
using Split = std::vector<unsigned>;

Split Chunks(unsigned height, unsigned size) {
  Split split;
  for (unsigned row = 0; row < height; row += size) {
    split.push_back(row);
  }
  return split;
}

// Strips of rowsPerStrip rows counted from the picture's top line, which is
// the bitmap's last row, filled top strip first as a TIFF writer would.
Split StripsFromTheTop(unsigned height, unsigned rowsPerStrip) {
  Split split;
  for (unsigned top = height; top > 0; top = top > rowsPerStrip ? top - rowsPerStrip : 0) {
    split.push_back(top > rowsPerStrip ? top - rowsPerStrip : 0);
  }
  return split;
}

std::vector<std::pair<std::string, Split>> SplitsOf(unsigned height) {
  std::vector<std::pair<std::string, Split>> splits = {
      {"one call", {0}},
      {"single rows", Chunks(height, 1)},
      {"chunks of 3", Chunks(height, 3)},
      {"chunks of 7", Chunks(height, 7)},
      {"strips of 5 from the top", StripsFromTheTop(height, 5)},
      {"strips of 16 from the top", StripsFromTheTop(height, 16)},
  };
  // The first and the last row alone, the rest between; and the borders of
  // 2 and 5 bands moved by one row.
  splits.push_back({"first, middle, last", {0, 1, height - 1}});
  Split bands;
  for (unsigned b = 0; b < 5; ++b) {
    const unsigned border = height * b / 5;
    bands.push_back(border > 0 ? border - 1 : 0);
  }
  bands.push_back(height / 2 + 1);
  splits.push_back({"around band borders", bands});
  return splits;
}

// Fills rows first .. first+count-1 from plan with the source rows of
// source that SourceRowsRead names, each copied into a block of its own, and
// every other entry of the table nullptr, so that a read of any other row fails.
bool FillFromNamedRows(const ScalePlan& plan, FIBITMAP* source, unsigned first, unsigned count,
                       std::uint8_t* rows, std::ptrdiff_t pitch) {
  const std::vector<std::uint32_t> named = SourceRowsRead(plan, first, count);
  if (named.empty()) {
    return false;
  }
  const unsigned rowBytes = FreeImage_GetLine(source);
  std::vector<std::vector<std::uint8_t>> copies;
  std::vector<const std::uint8_t*> table(named.back() - named.front() + 1, nullptr);
  for (const std::uint32_t y : named) {
    const std::uint8_t* line = FreeImage_GetScanLine(source, static_cast<int>(y));
    copies.emplace_back(line, line + rowBytes);
    table[y - named.front()] = copies.back().data();
  }
  return FillScaledRows(plan, SourceRowTable{table.data(), named.front()}, first, count, rows,
                        pitch);
}

// The rows of the split, filled from plan into a buffer of rows packed with
// no gap (an overrun shows in the next row) or from the top down with a
// negative pitch; bytes past the last row must stay as they were. With
// namedRowsOf, each call reads only the rows SourceRowsRead names, copied
// from that bitmap; otherwise every row of wholeSource.
Rows FillBySplit(const ScalePlan& plan, FIBITMAP* wholeSource, unsigned width, unsigned height,
                 unsigned bytesPerPixel, Split split, bool downwards,
                 FIBITMAP* namedRowsOf = nullptr) {
  const std::vector<const std::uint8_t*> sourceRows =
      wholeSource ? BitmapRows(wholeSource) : std::vector<const std::uint8_t*>();
  const std::size_t rowBytes = std::size_t{width} * bytesPerPixel;
  std::vector<std::uint8_t> buffer(rowBytes * height + 64, 0xA5);
  std::sort(split.begin(), split.end());
  split.erase(std::unique(split.begin(), split.end()), split.end());
  std::vector<std::pair<unsigned, unsigned>> calls;
  for (std::size_t c = 0; c < split.size(); ++c) {
    const unsigned end = c + 1 < split.size() ? split[c + 1] : height;
    calls.push_back({split[c], end - split[c]});
  }
  // Later rows first, so that a call writing past its rows is overwritten
  // never, and shows.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    const auto [first, count] = *it;
    std::uint8_t* rows = downwards ? buffer.data() + rowBytes * (height - 1 - first)
                                   : buffer.data() + rowBytes * first;
    const std::ptrdiff_t pitch =
        downwards ? -static_cast<std::ptrdiff_t>(rowBytes) : static_cast<std::ptrdiff_t>(rowBytes);
    EXPECT_TRUE(namedRowsOf ? FillFromNamedRows(plan, namedRowsOf, first, count, rows, pitch)
                            : FillScaledRows(plan, SourceRowTable{sourceRows.data(), 0}, first,
                                             count, rows, pitch))
        << first << " + " << count;
  }
  for (std::size_t i = rowBytes * height; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], 0xA5) << "byte " << i - rowBytes * height << " past the rows";
  }
  Rows result(height);
  for (unsigned row = 0; row < height; ++row) {
    const std::size_t at = rowBytes * (downwards ? height - 1 - row : row);
    result[row].assign(buffer.begin() + at, buffer.begin() + at + rowBytes);
  }
  return result;
}

TEST(ScalePlan, FillsTheWholeFillsBytesInAnySplitOfRows) {
  std::mt19937 random(29);
  for (const PathCase& c : kPathCases) {
    for (unsigned bpp : {8u, 24u}) {
      Bitmap source = MakeRandomBitmap(bpp, c.width, c.height, random());
      // A plan made from the geometry alone, each fill given only the rows
      // it names.
      const SourceGeometry elsewhere = GeometryOnly(c.width, c.height, bpp);
      for (KernelTarget target : RunnableKernelTargets()) {
        SCOPED_TRACE(std::string(c.path) + ", " + std::to_string(bpp) + "-bit, " +
                     KernelTargetName(target));
        Bitmap whole(ScaleBitmap(source.get(), c.newWidth, c.newHeight, target, 1));
        const Rows expected = PixelRows(whole.get());
        ScalePlanPtr plan =
            MakeScalePlan(GeometryOf(source.get()), c.newWidth, c.newHeight, target);
        ScalePlanPtr planElsewhere = MakeScalePlan(elsewhere, c.newWidth, c.newHeight, target);
        ASSERT_TRUE(plan && planElsewhere);
        for (const auto& [name, split] : SplitsOf(c.newHeight)) {
          for (bool downwards : {false, true}) {
            EXPECT_EQ(FillBySplit(*plan, source.get(), c.newWidth, c.newHeight, bpp / 8, split,
                                  downwards),
                      expected)
                << name << (downwards ? ", negative pitch" : "");
          }
          EXPECT_EQ(FillBySplit(*planElsewhere, nullptr, c.newWidth, c.newHeight, bpp / 8, split,
                                true, source.get()),
                    expected)
              << name << ", rows held elsewhere";
        }
      }
    }
  }
}

TEST(ScalePlan, NamesTheSourceRowsOfEachDestinationRow) {
  const SourceGeometry header = GeometryOnly(10, 4, 8);
  ScalePlanPtr enlarged = MakeScalePlan(header, 20, 8, FastestKernelTarget());
  ASSERT_TRUE(enlarged);
  // Row i reads rows trunc(i / 2) and the one above, but the top row twice.
  EXPECT_EQ(SourceRowsRead(*enlarged, 0, 1), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(SourceRowsRead(*enlarged, 1, 3), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(SourceRowsRead(*enlarged, 7, 1), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(SourceRowsRead(*enlarged, 7, 2).empty());
  ScalePlanPtr shrunk = MakeScalePlan(header, 1, 2, FastestKernelTarget());
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(SourceRowsRead(*shrunk, 0, 2), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(ScalePlan, GivesTheBytesOnManyThreadsAtOnce) {
  std::mt19937 random(37);
  Bitmap source = MakeRandomBitmap(24, 219, 66, random());
  const unsigned newWidth = 300, newHeight = 90;
  for (KernelTarget target : RunnableKernelTargets()) {
    Bitmap whole(ScaleBitmap(source.get(), newWidth, newHeight, target, 1));
    const Rows expected = PixelRows(whole.get());
    ScalePlanPtr plan = MakeScalePlan(GeometryOf(source.get()), newWidth, newHeight, target);
    ASSERT_TRUE(plan);
    const std::vector<const std::uint8_t*> sourceRows = BitmapRows(source.get());
    const std::size_t rowBytes = newWidth * 3;
    std::vector<std::uint8_t> buffer(rowBytes * newHeight);
    // Seven threads take every seventh row each.
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 7; ++t) {
      threads.emplace_back([&, t] {
        for (unsigned row = t; row < newHeight; row += 7) {
          FillScaledRows(*plan, SourceRowTable{sourceRows.data(), 0}, row, 1,
                         buffer.data() + row * rowBytes, static_cast<std::ptrdiff_t>(rowBytes));
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    Rows result(newHeight);
    for (unsigned row = 0; row < newHeight; ++row) {
      result[row].assign(buffer.begin() + row * rowBytes, buffer.begin() + (row + 1) * rowBytes);
    }
    EXPECT_EQ(result, expected) << KernelTargetName(target);
  }
}

TEST(ScalePlan, GivesTheBytesWhateverScratchAllocationFails) {
  // From the k-th allocation of kernel scratch on, every one fails, in the
  // plan's making and in the calls that fill rows alike.
  std::mt19937 random(41);
  for (const PathCase& c : kPathCases) {
    for (unsigned bpp : {8u, 24u}) {
      Bitmap source = MakeRandomBitmap(bpp, c.width, c.height, random());
      for (KernelTarget target : RunnableKernelTargets()) {
        Bitmap whole(ScaleBitmap(source.get(), c.newWidth, c.newHeight, target, 1));
        const Rows expected = PixelRows(whole.get());
        for (int allocations = 0; allocations <= 4; ++allocations) {
          FailKernelScratchForTesting(allocations);
          ScalePlanPtr plan =
              MakeScalePlan(GeometryOf(source.get()), c.newWidth, c.newHeight, target);
          const Rows rows = plan ? FillBySplit(*plan, source.get(), c.newWidth, c.newHeight,
                                               bpp / 8, Chunks(c.newHeight, 7), false)
                                 : Rows();
          FailKernelScratchForTesting(-1);
          EXPECT_EQ(rows, expected) << c.path << ", " << bpp << "-bit, " << KernelTargetName(target)
                                    << ", " << allocations << " allocations";
        }
      }
    }
  }
}

TEST(ScalePlan, RefusesWhatItCannotPlanAndRowsPastTheEnd) {
  Bitmap rgba(FreeImage_Allocate(4, 4, 32));
  EXPECT_FALSE(MakeScalePlan(GeometryOf(rgba.get()), 2, 2, FastestKernelTarget()));
  Bitmap source = MakeRandomBitmap(8, 4, 4, 4);
  EXPECT_FALSE(MakeScalePlan(GeometryOf(source.get()), 0x80000000u, 2, FastestKernelTarget()));
  ScalePlanPtr plan = MakeScalePlan(GeometryOf(source.get()), 3, 5, FastestKernelTarget());
  ASSERT_TRUE(plan);
  const std::vector<const std::uint8_t*> sourceRows = BitmapRows(source.get());
  const SourceRowTable table{sourceRows.data(), 0};
  std::uint8_t rows[3 * 6];
  EXPECT_TRUE(FillScaledRows(*plan, table, 5, 0, rows, 3));
  EXPECT_FALSE(FillScaledRows(*plan, table, 4, 2, rows, 3));
  EXPECT_FALSE(FillScaledRows(*plan, table, 6, 0, rows, 3));
  EXPECT_FALSE(FillScaledRows(*plan, SourceRowTable{nullptr, 0}, 0, 1, rows, 3));
}

}  // namespace
