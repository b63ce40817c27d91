// Bilinear interpolation on the raw pixel buffers.
//
// This file is compiled once per kernel target, into the namespace named by
// TAVIMO_KERNEL_NAMESPACE, with the SIMD branches that the compiler flags
// select. It includes no header with inline C++ functions: the linker keeps
// one copy of each such function for the whole program and could pick an
// AVX-512 one for the baseline kernel. (What it defines itself sits in an
// unnamed namespace, which no other file shares.)
//
// Every destination byte is trunc(v) with
//   u = (C * gx + D * fx) * fy,  w = (Bn * fx + A * gx) * gy,  v = u + w,
// each operation rounded to double on its own. The two sums in brackets
// depend only on a source row and a destination column, not on fy, so they
// are computed once per source row and column ("row sums") and shared by
// every destination row that reads that source row. Bn * fx + A * gx equals
// A * gx + Bn * fx exactly: IEEE addition is commutative. Where fy = 0,
// v = u + w is exactly the lower row's sum (u = +0, w = sum * 1), so those
// rows skip the products; where every fx of a strip is 0 (an integral step,
// as at ratio 0.5), each sum is exactly its left neighbour.
//
// The columns are planned once, before any band starts: for each group of
// four destination elements (pixel bytes) a Quad holds the weights (fx,
// and gx too for AVX2) and where the neighbours lie, as byte shuffles from a
// window of 16 source bytes. Bands of rows then share that plan and keep
// only two rows of sums each. Rows are walked in groups that read the same pair of source
// rows: one pass over the columns computes whatever sums the group lacks,
// keeps them for the next group and writes every row of the group.
//
// When the plan of the whole width would take more than the scratch budget
// (very wide, short images), the bands split the columns instead, and each
// plans its own columns strip by strip, still once. Either way, every band's
// bytes are those a single pass over all rows gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <FreeImage.h>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "PixelKernel.h"

// The helpers of the inner loops are small; a call to one would cost more
// than its work.
#define TAVIMO_ALWAYS_INLINE inline __attribute__((always_inline))

namespace TAVIMO_KERNEL_NAMESPACE {
namespace {

constexpr std::uint32_t kQuad = 4;     // destination elements a Quad plans
constexpr std::uint32_t kWindow = 16;  // source bytes a Quad's shuffles pick from
constexpr std::uint32_t kNoWindow = UINT32_MAX;
constexpr std::size_t kAlignment = 64;
#if defined(__AVX2__)
constexpr bool kSimd = true;
#else
constexpr bool kSimd = false;
#endif

// The plan of four consecutive destination elements of a strip.
// 1 - fx where it is used gives the very doubles gx that PlanColumns
// computes. The SSE2 loops take gx so, in a Quad of 96 bytes rather than
// 128, which keeps their plan's reads per element what they were before the
// quads. The AVX2 loops read gx: their Quad takes 128 bytes either way, and
// the subtraction would cost an operation on the pipes that bind.
struct alignas(32) Quad {
#if defined(__AVX2__)
  double leftWeight[kQuad];  // gx
#endif
  double rightWeight[kQuad];  // fx
  // With a window: byte shuffle indexes that put each element's left (right)
  // neighbour in the low byte of a 32-bit lane, zero above, so that one
  // shuffle gives four 32-bit levels. Without one (kNoWindow): the
  // neighbours' byte offsets in the source row, as four 32-bit numbers.
  std::uint8_t left[16];
  std::uint8_t right[16];
  std::uint32_t windowStart;  // offset in the source row, or kNoWindow
};
static_assert(sizeof(Quad) == (kSimd ? 128 : 96), "the plan's bytes an element");

TAVIMO_ALWAYS_INLINE std::uint32_t OffsetOf(const std::uint8_t* where, std::uint32_t i) {
  std::uint32_t offset;
  std::memcpy(&offset, where + i * sizeof offset, sizeof offset);
  return offset;
}

// Where element i's left neighbour lies in the source row, either way.
TAVIMO_ALWAYS_INLINE std::uint32_t LeftOffsetOf(const Quad& quad, std::uint32_t i) {
  return !kSimd || quad.windowStart == kNoWindow ? OffsetOf(quad.left, i)
                                                 : quad.windowStart + quad.left[4 * i];
}

// Scratch is bounded by the larger of these two: a hundredth of the two
// images' bytes, or kMinScratchBudget. The sums of a band cover at most
// kChunkQuads quads at a time (2 x 128 KiB, within a core's L2 cache).
constexpr std::uint64_t kMinScratchBudget = 1u << 20;
constexpr std::uint32_t kChunkQuads = 4096;
// What a band falls back on when the heap has no room for its scratch.
constexpr std::uint32_t kStackQuads = 128;
constexpr std::uint32_t kMinStripPixels = kStackQuads * kQuad / 3;
// Rows written by one pass; a larger group of rows takes more passes.
constexpr unsigned kMaxGroupRows = 8;

std::uint32_t QuadsFor(std::uint32_t elements) { return (elements + kQuad - 1) / kQuad; }

std::uint64_t PlanBytes(std::uint64_t quads) { return quads * sizeof(Quad); }
std::uint64_t SumsBytes(std::uint64_t quads) { return 2 * quads * kQuad * sizeof(double); }

unsigned char* AlignUp(void* memory) {
  unsigned char* bytes = static_cast<unsigned char*>(memory);
  return bytes + (kAlignment - reinterpret_cast<std::uintptr_t>(bytes) % kAlignment) % kAlignment;
}

// What the inner loops may take for granted of a run of quads.
struct Shape {
  bool leftOnly = true;  // every fx is 0
  bool windowed = true;  // every quad has a window
};

// The loops that fill the rows, each with a plan of its own.
enum class Path { Nothing, Halving, Picking, Exact, InFloats, Quads, ColumnStrips };

struct PickBlock;
struct Octet;
struct FloatOctet;

// The plan of a resize: written once, then only read, by any number of
// threads at once.
struct Job {
  ScratchAllocator allocate;
  std::uint32_t sourceWidth;
  std::uint32_t sourceHeight;
  std::uint32_t newWidth;
  std::uint32_t newHeight;
  std::uint32_t bytesPerPixel;
  std::size_t sourcePitch;
  const std::uint8_t* sourceBits;
  double sx;
  double sy;
  Path path;
  // Where each path's plan was allocated, to be freed.
  void* heapPlans[2];
  // The plan of the whole width in quads; or, when it did not fit, nullptr
  // and the widest strip a call plans at once.
  const Quad* plan;
  Shape planShape;
  std::uint32_t stripPixels;
  const PickBlock* pickBlocks;
  std::uint32_t pickBlockCount;
  const Octet* octets;
  const FloatOctet* floatOctets;
  std::uint32_t octetCount;
  std::uint32_t columnShift;  // K of the integer loops
  std::uint32_t rowShift;     // J
};

// Where destination row i goes: row first at rows, each next one pitch on.
struct RowsOut {
  std::uint8_t* rows;
  std::ptrdiff_t pitch;
  std::uint32_t first;
};
TAVIMO_ALWAYS_INLINE std::uint8_t* RowOut(const RowsOut& out, std::uint32_t i) {
  return out.rows + static_cast<std::ptrdiff_t>(i - out.first) * out.pitch;
}

// A faster path's plan of count items, where it fits the budget and the
// heap and makePlan(items) can plan every item; else nullptr, and the
// other paths must run. heap is what to free.
template <typename Item, typename MakePlan>
Item* MakePlanned(const Job& job, std::uint64_t budget, std::uint64_t count, void*& heap,
                  MakePlan makePlan) {
  const std::uint64_t planBytes = count * sizeof(Item);
  if (planBytes > budget) {
    return nullptr;
  }
  heap = job.allocate(planBytes + kAlignment);
  if (!heap) {
    return nullptr;
  }
  Item* planned = reinterpret_cast<Item*>(AlignUp(heap));
  if (!makePlan(planned)) {
    std::free(heap);
    heap = nullptr;
    return nullptr;
  }
  return planned;
}

// Where destination element e of a row (byte e % bpp of pixel e / bpp,
// counted from firstColumn) reads in a source row: its left and right
// neighbours' offsets, and fx, as the algorithm computes them.
struct ElementSource {
  std::uint32_t left;
  std::uint32_t right;
  double fx;
};
ElementSource SourceOf(const Job& job, std::uint32_t firstColumn, std::uint32_t e) {
  const std::uint32_t bpp = job.bytesPerPixel;
  const double x = static_cast<double>(firstColumn + e / bpp) * job.sx;
  const std::uint32_t x0 = static_cast<std::uint32_t>(x);
  const std::uint32_t x1 = (x0 == job.sourceWidth - 1) ? x0 : x0 + 1;
  return {x0 * bpp + e % bpp, x1 * bpp + e % bpp, x - static_cast<double>(x0)};
}

// Destination columns firstColumn .. firstColumn + pixels - 1 planned into
// QuadsFor(pixels * bytesPerPixel) quads; the last quad's unused elements
// repeat the last element.
Shape PlanColumns(const Job& job, std::uint32_t firstColumn, std::uint32_t pixels, Quad* quads) {
  const std::uint32_t bpp = job.bytesPerPixel;
  const std::uint32_t elements = pixels * bpp;
  // A window never reaches past the pixel bytes of a row, so no row is read
  // beyond its end.
  const std::uint32_t rowBytes = job.sourceWidth * bpp;
  Shape shape;
  for (std::uint32_t q = 0; q < QuadsFor(elements); ++q) {
    Quad& quad = quads[q];
    std::uint32_t left[kQuad];
    std::uint32_t right[kQuad];
    for (std::uint32_t i = 0; i < kQuad; ++i) {
      const std::uint32_t e = q * kQuad + i < elements ? q * kQuad + i : elements - 1;
      const ElementSource source = SourceOf(job, firstColumn, e);
      const double fx = source.fx;
      shape.leftOnly = shape.leftOnly && fx == 0.0;
      left[i] = source.left;
      right[i] = source.right;
#if defined(__AVX2__)
      quad.leftWeight[i] = 1.0 - fx;
#endif
      quad.rightWeight[i] = fx;
    }
    std::uint32_t start = left[0];
    std::uint32_t end = right[0];
    for (std::uint32_t i = 0; i < kQuad; ++i) {
      start = left[i] < start ? left[i] : start;
      end = right[i] > end ? right[i] : end;
    }
    const bool windowed = kSimd && rowBytes >= kWindow && end - start < kWindow;
    if (!windowed) {
      shape.windowed = false;
      quad.windowStart = kNoWindow;
      std::memcpy(quad.left, left, sizeof left);
      std::memcpy(quad.right, right, sizeof right);
      continue;
    }
    start = start + kWindow > rowBytes ? rowBytes - kWindow : start;
    quad.windowStart = start;
    std::memset(quad.left, 0x80, sizeof quad.left);
    std::memset(quad.right, 0x80, sizeof quad.right);
    for (std::uint32_t i = 0; i < kQuad; ++i) {
      quad.left[4 * i] = static_cast<std::uint8_t>(left[i] - start);
      quad.right[4 * i] = static_cast<std::uint8_t>(right[i] - start);
    }
  }
  return shape;
}

// Four row sums, or four results, one per element of a quad.
#if defined(__AVX2__)
using Four = __m256d;

TAVIMO_ALWAYS_INLINE Four LoadFour(const double* values) { return _mm256_load_pd(values); }
TAVIMO_ALWAYS_INLINE void StoreFour(double* values, Four four) { _mm256_store_pd(values, four); }

// The four left (or right) neighbours' levels as doubles.
TAVIMO_ALWAYS_INLINE __m256d Levels(const std::uint8_t* row, const std::uint8_t* where,
                                    __m128i window, bool windowed) {
  const __m128i levels =
      windowed ? _mm_shuffle_epi8(window, _mm_load_si128(reinterpret_cast<const __m128i*>(where)))
               : _mm_setr_epi32(row[OffsetOf(where, 0)], row[OffsetOf(where, 1)],
                                row[OffsetOf(where, 2)], row[OffsetOf(where, 3)]);
  return _mm256_cvtepi32_pd(levels);
}

// left * gx + right * fx for each element; exactly left where every fx is 0.
// kWindowed: the quad is known to have a window.
template <bool kWindowed>
TAVIMO_ALWAYS_INLINE Four SumsOf(const std::uint8_t* row, const Quad& quad, bool leftOnly) {
  const bool windowed = kWindowed || quad.windowStart != kNoWindow;
  const __m128i window =
      windowed ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + quad.windowStart))
               : _mm_setzero_si128();
  const __m256d left = Levels(row, quad.left, window, windowed);
  if (leftOnly) {
    return left;
  }
  const __m256d right = Levels(row, quad.right, window, windowed);
  return _mm256_add_pd(_mm256_mul_pd(left, _mm256_load_pd(quad.leftWeight)),
                       _mm256_mul_pd(right, _mm256_load_pd(quad.rightWeight)));
}

// For each of rows source rows: out[r][at + e] = the left neighbour of each
// element e of count (at most 16) from quads, whose levels fit bytes. The
// quads are read once for all the rows.
TAVIMO_ALWAYS_INLINE void PickLeft(const std::uint8_t* const* source, std::uint8_t* const* out,
                                   unsigned rows, const Quad* quads, std::uint32_t count,
                                   std::uint32_t at) {
  if (quads[0].windowStart == kNoWindow || quads[1].windowStart == kNoWindow ||
      quads[2].windowStart == kNoWindow || quads[3].windowStart == kNoWindow) {
    for (unsigned r = 0; r < rows; ++r) {
      for (std::uint32_t e = 0; e < count; ++e) {
        out[r][at + e] = source[r][LeftOffsetOf(quads[e / kQuad], e % kQuad)];
      }
    }
    return;
  }
  __m128i index[4];
  std::uint32_t start[4];
  for (std::uint32_t i = 0; i < 4; ++i) {
    index[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(quads[i].left));
    start[i] = quads[i].windowStart;
  }
  for (unsigned r = 0; r < rows; ++r) {
    const std::uint8_t* row = source[r];
    __m128i levels[4];
    for (std::uint32_t i = 0; i < 4; ++i) {
      levels[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + start[i])), index[i]);
    }
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(levels[0], levels[1]),
                                           _mm_packus_epi32(levels[2], levels[3]));
    if (count == 4 * kQuad) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[r] + at), bytes);
    } else {
      alignas(16) std::uint8_t all[4 * kQuad];
      _mm_store_si128(reinterpret_cast<__m128i*>(all), bytes);
      std::memcpy(out[r] + at, all, count);
    }
  }
}

// upper * fy + lower * gy, fy and gy given in all four lanes.
TAVIMO_ALWAYS_INLINE Four Blend(Four upper, Four lower, Four fy, Four gy) {
  return _mm256_add_pd(_mm256_mul_pd(upper, fy), _mm256_mul_pd(lower, gy));
}

TAVIMO_ALWAYS_INLINE Four Spread(double value) { return _mm256_set1_pd(value); }

// trunc of sixteen results, as sixteen bytes at out.
TAVIMO_ALWAYS_INLINE void StoreSixteen(std::uint8_t* out, Four a, Four b, Four c, Four d) {
  const __m128i low = _mm_packus_epi32(_mm256_cvttpd_epi32(a), _mm256_cvttpd_epi32(b));
  const __m128i high = _mm_packus_epi32(_mm256_cvttpd_epi32(c), _mm256_cvttpd_epi32(d));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
}

// The quads the inner loop takes at a time, and their results' store.
constexpr std::uint32_t kStepQuads = 4;
TAVIMO_ALWAYS_INLINE void StoreStep(std::uint8_t* out, const Four* results) {
  StoreSixteen(out, results[0], results[1], results[2], results[3]);
}

// trunc of the first count (1 to 4) results, as bytes at out.
TAVIMO_ALWAYS_INLINE void StoreSome(std::uint8_t* out, Four four, std::uint32_t count) {
  const __m128i levels = _mm256_cvttpd_epi32(four);
  const __m128i words = _mm_packus_epi32(levels, levels);
  const std::uint32_t bytes =
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
  std::memcpy(out, &bytes, count);
}
#elif defined(__SSE2__)
// Every x86-64 processor has SSE2: two doubles an instruction, each
// operation the same as in the plain loops that other processors build.
struct Four {
  __m128d low;   // elements 0 and 1
  __m128d high;  // elements 2 and 3
};

TAVIMO_ALWAYS_INLINE Four LoadFour(const double* values) {
  return {_mm_load_pd(values), _mm_load_pd(values + 2)};
}
TAVIMO_ALWAYS_INLINE void StoreFour(double* values, Four four) {
  _mm_store_pd(values, four.low);
  _mm_store_pd(values + 2, four.high);
}

// The four neighbours at the offsets in where, as doubles.
TAVIMO_ALWAYS_INLINE Four Levels(const std::uint8_t* row, const std::uint8_t* where) {
  const __m128i levels = _mm_setr_epi32(row[OffsetOf(where, 0)], row[OffsetOf(where, 1)],
                                        row[OffsetOf(where, 2)], row[OffsetOf(where, 3)]);
  return {_mm_cvtepi32_pd(levels), _mm_cvtepi32_pd(_mm_unpackhi_epi64(levels, levels))};
}

// left * gx + right * fx for each element; exactly left where every fx is 0.
// The quads have no windows here, so kWindowed changes nothing.
template <bool kWindowed>
TAVIMO_ALWAYS_INLINE Four SumsOf(const std::uint8_t* row, const Quad& quad, bool leftOnly) {
  const Four left = Levels(row, quad.left);
  if (leftOnly) {
    return left;
  }
  const Four right = Levels(row, quad.right);
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d fxLow = _mm_load_pd(quad.rightWeight);
  const __m128d fxHigh = _mm_load_pd(quad.rightWeight + 2);
  return {_mm_add_pd(_mm_mul_pd(left.low, _mm_sub_pd(one, fxLow)), _mm_mul_pd(right.low, fxLow)),
          _mm_add_pd(_mm_mul_pd(left.high, _mm_sub_pd(one, fxHigh)),
                     _mm_mul_pd(right.high, fxHigh))};
}

TAVIMO_ALWAYS_INLINE Four Blend(Four upper, Four lower, Four fy, Four gy) {
  return {_mm_add_pd(_mm_mul_pd(upper.low, fy.low), _mm_mul_pd(lower.low, gy.low)),
          _mm_add_pd(_mm_mul_pd(upper.high, fy.high), _mm_mul_pd(lower.high, gy.high))};
}

TAVIMO_ALWAYS_INLINE Four Spread(double value) { return {_mm_set1_pd(value), _mm_set1_pd(value)}; }

// trunc of four results as 32-bit levels. Every result lies in [0, 256), so
// the saturating packs below keep each level as it is.
TAVIMO_ALWAYS_INLINE __m128i Truncated(Four four) {
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(four.low), _mm_cvttpd_epi32(four.high));
}

// Two quads at a time: the sums of four would take every one of the sixteen
// registers, and the loop would spill.
constexpr std::uint32_t kStepQuads = 2;
TAVIMO_ALWAYS_INLINE void StoreStep(std::uint8_t* out, const Four* results) {
  const __m128i words = _mm_packs_epi32(Truncated(results[0]), Truncated(results[1]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// trunc of the first count (1 to 4) results, as bytes at out.
TAVIMO_ALWAYS_INLINE void StoreSome(std::uint8_t* out, Four four, std::uint32_t count) {
  const __m128i words = _mm_packs_epi32(Truncated(four), Truncated(four));
  const std::uint32_t bytes =
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
  std::memcpy(out, &bytes, count);
}
#else
struct Four {
  double lane[kQuad];
};

TAVIMO_ALWAYS_INLINE Four LoadFour(const double* values) {
  Four four;
  std::memcpy(four.lane, values, sizeof four.lane);
  return four;
}
TAVIMO_ALWAYS_INLINE void StoreFour(double* values, Four four) { std::memcpy(values, four.lane, sizeof four.lane); }

template <bool kWindowed>
TAVIMO_ALWAYS_INLINE Four SumsOf(const std::uint8_t* row, const Quad& quad, bool leftOnly) {
  Four sums;
  for (std::uint32_t i = 0; i < kQuad; ++i) {
    const double left = static_cast<double>(row[OffsetOf(quad.left, i)]);
    const double fx = quad.rightWeight[i];
    sums.lane[i] = leftOnly ? left
                            : left * (1.0 - fx) +
                                  static_cast<double>(row[OffsetOf(quad.right, i)]) * fx;
  }
  return sums;
}

TAVIMO_ALWAYS_INLINE Four Blend(Four upper, Four lower, Four fy, Four gy) {
  Four v;
  for (std::uint32_t i = 0; i < kQuad; ++i) {
    v.lane[i] = upper.lane[i] * fy.lane[i] + lower.lane[i] * gy.lane[i];
  }
  return v;
}

TAVIMO_ALWAYS_INLINE Four Spread(double value) { return {{value, value, value, value}}; }

TAVIMO_ALWAYS_INLINE void StoreSome(std::uint8_t* out, Four four, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(four.lane[i]));
  }
}

constexpr std::uint32_t kStepQuads = 4;
TAVIMO_ALWAYS_INLINE void StoreStep(std::uint8_t* out, const Four* results) {
  for (std::uint32_t i = 0; i < kStepQuads; ++i) {
    StoreSome(out + i * kQuad, results[i], kQuad);
  }
}
#endif

#if !defined(__AVX2__)
// For each of rows source rows: out[r][at + e] = the left neighbour of each
// element e of count (at most 16) from quads, read once for all the rows.
void PickLeft(const std::uint8_t* const* source, std::uint8_t* const* out, unsigned rows,
              const Quad* quads, std::uint32_t count, std::uint32_t at) {
  std::uint32_t offsets[4 * kQuad];
  for (std::uint32_t e = 0; e < count; ++e) {
    offsets[e] = OffsetOf(quads[e / kQuad].left, e % kQuad);
  }
  for (unsigned r = 0; r < rows; ++r) {
    // Locals: a byte store may alias anything, so out[r] and source[r]
    // would be reloaded after every byte.
    const std::uint8_t* row = source[r];
    std::uint8_t* to = out[r] + at;
    for (std::uint32_t e = 0; e < count; ++e) {
      to[e] = row[offsets[e]];
    }
  }
}
#endif

// Destination rows that read the same pair of source rows, and one pass of
// theirs over quads of a strip.
struct RowGroup {
  const Quad* quads;
  std::uint32_t elements;  // of the quads', the ones to write
  Shape shape;
  const std::uint8_t* lowerRow;  // source row y0
  const std::uint8_t* upperRow;  // source row y1
  double* lowerSums;             // kept, or to be kept, for the next group
  double* upperSums;
  // Whether the sums computed are stored for the next group, which reads
  // them (when shrinking, most groups read a pair of rows that no later
  // group reads, and their stores would be wasted).
  bool keepLower;
  bool keepUpper;
  unsigned rows;
  std::uint8_t* out[kMaxGroupRows];
  bool blended[kMaxGroupRows];  // fy != 0
  Four fy[kMaxGroupRows];
  Four gy[kMaxGroupRows];
};

// Where the upper sums come from: the lower ones (y1 = y0, or no row of the
// group needs them), the kept ones, or the source row.
enum class Upper { SameAsLower, Kept, Computed };

// kWindowed: some fx is not 0 and, with SIMD, every quad has a window.
// kRows: the group's row count, or 0 for any.
template <bool kComputeLower, Upper kUpper, bool kWindowed, unsigned kRows>
void RunGroup(const RowGroup& shared) {
  // A copy that no store of a result can alias: the compiler would reload
  // every field after each one, as a byte store may alias anything.
  const RowGroup group = shared;
  const unsigned rows = kRows ? kRows : group.rows;
  const bool leftOnly = kWindowed ? false : group.shape.leftOnly;
  const std::uint32_t quadCount = QuadsFor(group.elements);
  auto sumsOfQuad = [&](std::uint32_t q, Four& lower, Four& upper) {
    if (kComputeLower) {
      lower = SumsOf<kWindowed>(group.lowerRow, group.quads[q], leftOnly);
      if (group.keepLower) {
        StoreFour(group.lowerSums + q * kQuad, lower);
      }
    } else {
      lower = LoadFour(group.lowerSums + q * kQuad);
    }
    if (kUpper == Upper::Computed) {
      upper = SumsOf<kWindowed>(group.upperRow, group.quads[q], leftOnly);
      if (group.keepUpper) {
        StoreFour(group.upperSums + q * kQuad, upper);
      }
    } else if (kUpper == Upper::Kept) {
      upper = LoadFour(group.upperSums + q * kQuad);
    } else {
      upper = lower;
    }
  };
  auto result = [&group](unsigned r, Four upper, Four lower) {
    return group.blended[r] ? Blend(upper, lower, group.fy[r], group.gy[r]) : lower;
  };
  std::uint32_t q = 0;
  for (; (q + kStepQuads) * kQuad <= group.elements; q += kStepQuads) {
    Four lower[kStepQuads], upper[kStepQuads];
    for (std::uint32_t i = 0; i < kStepQuads; ++i) {
      sumsOfQuad(q + i, lower[i], upper[i]);
    }
    for (unsigned r = 0; r < rows; ++r) {
      Four results[kStepQuads];
      for (std::uint32_t i = 0; i < kStepQuads; ++i) {
        results[i] = result(r, upper[i], lower[i]);
      }
      StoreStep(group.out[r] + q * kQuad, results);
    }
  }
  for (; q < quadCount; ++q) {
    Four lower, upper;
    sumsOfQuad(q, lower, upper);
    const std::uint32_t left = group.elements - q * kQuad;
    const std::uint32_t count = left < kQuad ? left : kQuad;
    for (unsigned r = 0; r < rows; ++r) {
      StoreSome(group.out[r] + q * kQuad, result(r, upper, lower), count);
    }
  }
}

template <bool kComputeLower, Upper kUpper, bool kWindowed>
void RunGroup(const RowGroup& group) {
  // One or two rows are the common groups (two at ratio 2, one or two at
  // 1.37, one when shrinking).
  switch (group.rows) {
    case 1:
      return RunGroup<kComputeLower, kUpper, kWindowed, 1>(group);
    case 2:
      return RunGroup<kComputeLower, kUpper, kWindowed, 2>(group);
    default:
      return RunGroup<kComputeLower, kUpper, kWindowed, 0>(group);
  }
}

template <bool kComputeLower, Upper kUpper>
void RunGroup(const RowGroup& group) {
  // Where some fx is not 0 and every quad has a window (the common case),
  // the inner loop tests neither. Without SIMD no quad has a window, and
  // none needs one.
  if (!group.shape.leftOnly && (group.shape.windowed || !kSimd)) {
    RunGroup<kComputeLower, kUpper, true>(group);
  } else {
    RunGroup<kComputeLower, kUpper, false>(group);
  }
}

template <bool kComputeLower>
void RunGroup(const RowGroup& group, Upper upper) {
  switch (upper) {
    case Upper::SameAsLower:
      return RunGroup<kComputeLower, Upper::SameAsLower>(group);
    case Upper::Kept:
      return RunGroup<kComputeLower, Upper::Kept>(group);
    case Upper::Computed:
      return RunGroup<kComputeLower, Upper::Computed>(group);
  }
}

// Destination rows whose every fx and fy is 0, each with its own source row.
struct PickedRows {
  unsigned rows;
  const std::uint8_t* source[kMaxGroupRows];
  std::uint8_t* out[kMaxGroupRows];
};

// v = (A * 1 + Bn * 0) * 1 + 0: the left neighbours themselves, sixteen
// elements at a time. Each piece of the plan is read once for all the rows,
// which otherwise would cost more than the copy.
void PickRows(const Quad* quads, std::uint32_t elements, const PickedRows& picked) {
  const std::uint32_t quadCount = QuadsFor(elements);
  std::uint32_t q = 0;
  for (; q + 4 <= quadCount; q += 4) {
    const std::uint32_t left = elements - q * kQuad;
    PickLeft(picked.source, picked.out, picked.rows, quads + q,
             left < 4 * kQuad ? left : 4 * kQuad, q * kQuad);
  }
  for (unsigned r = 0; r < picked.rows; ++r) {
    for (std::uint32_t e = q * kQuad; e < elements; ++e) {
      picked.out[r][e] = picked.source[r][LeftOffsetOf(quads[e / kQuad], e % kQuad)];
    }
  }
}

// Fills destination rows firstRow .. endRow - 1 of quads that start at
// destination byte firstElement of each row; sums holds two rows of sums of
// QuadsFor(elements) quads.
void FillRows(const Job& job, const Quad* quads, std::uint32_t elements, Shape shape,
              std::uint32_t firstElement, std::uint32_t firstRow, std::uint32_t endRow,
              const RowsOut& out, double* sums[2]) {
  // Which source row each buffer of sums holds, if any.
  std::int64_t heldRow[2] = {-1, -1};
  RowGroup group{};
  group.quads = quads;
  group.elements = elements;
  group.shape = shape;
  std::uint32_t i = firstRow;
  while (i < endRow) {
    if (shape.leftOnly) {
      // The rows with fy = 0 from here on, whatever source rows they read.
      PickedRows picked{};
      for (; i < endRow && picked.rows < kMaxGroupRows; ++i) {
        const double y = static_cast<double>(i) * job.sy;
        const std::uint32_t y0 = static_cast<std::uint32_t>(y);
        if (y - static_cast<double>(y0) != 0.0) {
          break;
        }
        picked.source[picked.rows] = job.sourceBits + y0 * job.sourcePitch;
        picked.out[picked.rows] = RowOut(out, i) + firstElement;
        ++picked.rows;
      }
      if (picked.rows > 0) {
        PickRows(quads, elements, picked);
        continue;
      }
    }
    const std::uint32_t y0 = static_cast<std::uint32_t>(static_cast<double>(i) * job.sy);
    const std::uint32_t y1 = (y0 == job.sourceHeight - 1) ? y0 : y0 + 1;
    group.rows = 0;
    bool anyBlended = false;
    for (; i < endRow && group.rows < kMaxGroupRows; ++i) {
      const double y = static_cast<double>(i) * job.sy;
      if (static_cast<std::uint32_t>(y) != y0) {
        break;
      }
      const double fy = y - static_cast<double>(y0);
      const double gy = 1.0 - fy;
      group.out[group.rows] = RowOut(out, i) + firstElement;
      group.blended[group.rows] = fy != 0.0;
      group.fy[group.rows] = Spread(fy);
      group.gy[group.rows] = Spread(gy);
      anyBlended = anyBlended || fy != 0.0;
      ++group.rows;
    }
    const bool needUpper = anyBlended && y1 != y0;
    // The lower sums go where they are, or else where the upper ones are not.
    const int lowerSlot = heldRow[1] == y0 || (heldRow[0] != y0 && heldRow[0] == y1) ? 1 : 0;
    const bool lowerKept = heldRow[lowerSlot] == y0;
    const int upperSlot = 1 - lowerSlot;
    const bool upperKept = heldRow[upperSlot] == y1;
    group.lowerRow = job.sourceBits + y0 * job.sourcePitch;
    group.upperRow = job.sourceBits + y1 * job.sourcePitch;
    group.lowerSums = sums[lowerSlot];
    group.upperSums = sums[upperSlot];
    const Upper upper = !needUpper ? Upper::SameAsLower : upperKept ? Upper::Kept : Upper::Computed;
    // The next row reads y0 again only when the group is full; a sum that
    // is not stored leaves its buffer, and what it held, as it was.
    const std::int64_t nextY0 =
        i < endRow ? static_cast<std::uint32_t>(static_cast<double>(i) * job.sy) : -1;
    group.keepLower = !lowerKept && (nextY0 == y0 || nextY0 == y1);
    group.keepUpper = upper == Upper::Computed && (nextY0 == y0 || nextY0 == y1);
    if (lowerKept) {
      RunGroup<false>(group, upper);
    } else {
      RunGroup<true>(group, upper);
    }
    if (lowerKept || group.keepLower) {
      heldRow[lowerSlot] = y0;
    }
    if (group.keepUpper) {
      heldRow[upperSlot] = y1;
    }
  }
}

// Two rows of sums for up to kChunkQuads quads, from the heap or else from
// stack, which holds kStackQuads.
struct Sums {
  explicit Sums(const Job& job, std::uint32_t quads, double* stack) {
    capacity = quads < kChunkQuads ? quads : kChunkQuads;
    heap = job.allocate(SumsBytes(capacity) + kAlignment);
    double* memory = heap ? reinterpret_cast<double*>(AlignUp(heap)) : stack;
    capacity = heap ? capacity : (capacity < kStackQuads ? capacity : kStackQuads);
    rows[0] = memory;
    rows[1] = memory + capacity * kQuad;
  }
  ~Sums() { std::free(heap); }
  Sums(const Sums&) = delete;
  Sums& operator=(const Sums&) = delete;

  void* heap;
  std::uint32_t capacity;  // quads
  double* rows[2];
};

// Rows of a strip planned in quads, a chunk of quads at a time.
void FillStrip(const Job& job, const Quad* quads, std::uint32_t elements, Shape shape,
               std::uint32_t firstElement, std::uint32_t firstRow, std::uint32_t endRow,
               const RowsOut& out, Sums& sums) {
  const std::uint32_t chunkElements = sums.capacity * kQuad;
  for (std::uint32_t done = 0; done < elements; done += chunkElements) {
    const std::uint32_t left = elements - done;
    FillRows(job, quads + done / kQuad, left < chunkElements ? left : chunkElements, shape,
             firstElement + done, firstRow, endRow, out, sums.rows);
  }
}

// Rows on the shared plan of the whole width.
void FillQuadRows(const Job& job, std::uint32_t firstRow, std::uint32_t endRow,
                  const RowsOut& out) {
  const std::uint32_t elements = job.newWidth * job.bytesPerPixel;
  alignas(kAlignment) double stack[2 * kStackQuads * kQuad];
  Sums sums(job, QuadsFor(elements), stack);
  FillStrip(job, job.plan, elements, job.planShape, 0, firstRow, endRow, out, sums);
}

// Rows whose whole width's plan did not fit, planned strip by strip here.
void FillColumnStrips(const Job& job, std::uint32_t firstRow, std::uint32_t endRow,
                      const RowsOut& out) {
  const std::uint32_t firstColumn = 0;
  const std::uint32_t endColumn = job.newWidth;
  std::uint32_t stripPixels = job.stripPixels;
  void* heap = job.allocate(PlanBytes(QuadsFor(stripPixels * job.bytesPerPixel)) + kAlignment);
  Quad stackPlan[kStackQuads];
  Quad* plan = heap ? reinterpret_cast<Quad*>(AlignUp(heap)) : stackPlan;
  stripPixels = heap ? stripPixels : kMinStripPixels;
  alignas(kAlignment) double stack[2 * kStackQuads * kQuad];
  Sums sums(job, QuadsFor(stripPixels * job.bytesPerPixel), stack);
  for (std::uint32_t column = firstColumn; column < endColumn; column += stripPixels) {
    const std::uint32_t left = endColumn - column;
    const std::uint32_t pixels = left < stripPixels ? left : stripPixels;
    const Shape shape = PlanColumns(job, column, pixels, plan);
    FillStrip(job, plan, pixels * job.bytesPerPixel, shape, column * job.bytesPerPixel, firstRow,
              endRow, out, sums);
  }
  std::free(heap);
}

#if defined(__SSE2__)
// The integer loops (AVX2) take fx and fy as multiples of 1/2^K up to this
// K: their sums stay below 2^15 and the weights fit 16-bit lanes.
constexpr std::uint32_t kMaxExactShift = 7;

// The least K up to kMaxExactShift with value * 2^K whole (the product is
// exact), or kMaxExactShift + 1.
std::uint32_t DyadicShift(double value) {
  for (std::uint32_t k = 0; k <= kMaxExactShift; ++k) {
    const double scaled = value * static_cast<double>(1u << k);
    if (scaled == static_cast<double>(static_cast<std::uint32_t>(scaled))) {
      return k;
    }
  }
  return kMaxExactShift + 1;
}

// The largest DyadicShift of the fractions of i * step for i below count
// (fx of every column, or fy of every row), or kMaxExactShift + 1 once one
// is past it: 0 where each position is a whole source pixel.
std::uint32_t LargestShift(std::uint32_t count, double step) {
  std::uint32_t shift = 0;
  for (std::uint32_t i = 0; i < count && shift <= kMaxExactShift; ++i) {
    const double position = static_cast<double>(i) * step;
    const std::uint32_t k =
        DyadicShift(position - static_cast<double>(static_cast<std::uint32_t>(position)));
    shift = k > shift ? k : shift;
  }
  return shift;
}

// Where every fy is 0 and each destination column i reads source column
// 2i (sx = 2: ratio 0.5 of an even width), v = (A * 1 + Bn * 0) * 1 + 0 is
// each element's left neighbour itself, so a row is the even pixels of its
// source row and needs no plan. SSE2 has no byte shuffle: the even bytes of
// an 8-bit row come from a mask and a pack, sixteen at a time, and a 24-bit
// pixel from a 4-byte copy whose fourth byte the next pixel's copy
// overwrites. (The plan of quads, and PickRows's copies by its offsets,
// cost more than such a copy; the other whole steps still take them.) On
// AVX2 too the mask and pack beat byte shuffles for 8-bit rows.
void HalveRow(const std::uint8_t* row, std::uint32_t pixels, std::uint32_t bytesPerPixel,
              std::uint8_t* out) {
  std::uint32_t j = 0;
  if (bytesPerPixel == 3) {
    for (; j + 1 < pixels; ++j) {
      std::uint32_t pixel;
      std::memcpy(&pixel, row + 6 * j, sizeof pixel);
      std::memcpy(out + 3 * j, &pixel, sizeof pixel);
    }
    // The last pixel's fourth byte would lie past the row.
    std::memcpy(out + 3 * j, row + 6 * j, 3);
    return;
  }
  const __m128i even = _mm_set1_epi16(0x00FF);
  auto sixteen = [&](std::uint32_t at) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * at));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * at + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                     _mm_packus_epi16(_mm_and_si128(first, even), _mm_and_si128(second, even)));
  };
  if (pixels < 16) {
    for (; j < pixels; ++j) {
      out[j] = row[2 * j];
    }
    return;
  }
  for (; j + 16 <= pixels; j += 16) {
    sixteen(j);
  }
  if (j < pixels) {
    // The last sixteen, over some already written with the same bytes.
    sixteen(pixels - 16);
  }
}

void FillHalvedRows(const Job& job, std::uint32_t firstRow, std::uint32_t endRow,
                    const RowsOut& out) {
  for (std::uint32_t i = firstRow; i < endRow; ++i) {
    const std::uint32_t y0 = static_cast<std::uint32_t>(static_cast<double>(i) * job.sy);
    HalveRow(job.sourceBits + y0 * job.sourcePitch, job.newWidth, job.bytesPerPixel,
             RowOut(out, i));
  }
}

// Whether HalveRow gives every row: sx = 2 and every fy is 0 (i * 2.0 is
// exact, so every fx is 0 too).
bool CanHalve(const Job& job) {
  return job.sx == 2.0 && LargestShift(job.newHeight, job.sy) == 0;
}
#endif

#if defined(__AVX2__)
// Where every fx and every fy is 0 (ratio 0.5, and other whole steps),
// v = (A * 1 + Bn * 0) * 1 + 0 is each element's left neighbour itself. A
// block of sixteen elements whose neighbours lie within 32 bytes is then
// two byte shuffles of one source row, from a plan of 2.25 bytes an
// element, where the quads' plan takes 32, and without the quads' plan,
// whose making costs a good part of such a copy. (Without byte shuffles,
// the copies of PickRows, which read the plan once for several rows, were
// the quicker.)
constexpr std::uint32_t kBlock = 16;

struct alignas(16) PickBlock {
  // Which byte of the window's first (second) 16 bytes goes to each
  // element; 0x80 where the element's byte is in the other half.
  std::uint8_t fromLow[kBlock];
  std::uint8_t fromHigh[kBlock];
  std::uint32_t windowStart;
};

// Plans the whole width in blocks; false where some block's neighbours
// span 32 bytes or more (a window never reaches past the pixel bytes of a
// row).
bool PlanPickBlocks(const Job& job, PickBlock* blocks, std::uint32_t count) {
  const std::uint32_t elements = job.newWidth * job.bytesPerPixel;
  const std::uint32_t rowBytes = job.sourceWidth * job.bytesPerPixel;
  if (rowBytes < 2 * kBlock) {
    return false;
  }
  for (std::uint32_t b = 0; b < count; ++b) {
    PickBlock& block = blocks[b];
    std::uint32_t left[kBlock];
    for (std::uint32_t i = 0; i < kBlock; ++i) {
      const std::uint32_t e = b * kBlock + i < elements ? b * kBlock + i : elements - 1;
      left[i] = SourceOf(job, 0, e).left;
    }
    std::uint32_t first = left[0];
    std::uint32_t last = left[0];
    for (std::uint32_t i = 0; i < kBlock; ++i) {
      first = left[i] < first ? left[i] : first;
      last = left[i] > last ? left[i] : last;
    }
    const std::uint32_t start = first + 2 * kBlock > rowBytes ? rowBytes - 2 * kBlock : first;
    if (last - start >= 2 * kBlock) {
      return false;
    }
    block.windowStart = start;
    for (std::uint32_t i = 0; i < kBlock; ++i) {
      const std::uint32_t at = left[i] - start;
      block.fromLow[i] = static_cast<std::uint8_t>(at < kBlock ? at : 0x80);
      block.fromHigh[i] = static_cast<std::uint8_t>(at < kBlock ? 0x80 : at - kBlock);
    }
  }
  return true;
}

void FillPickedRows(const Job& job, std::uint32_t firstRow, std::uint32_t endRow,
                    const RowsOut& rowsOut) {
  const std::uint32_t elements = job.newWidth * job.bytesPerPixel;
  for (std::uint32_t i = firstRow; i < endRow; ++i) {
    const std::uint32_t y0 = static_cast<std::uint32_t>(static_cast<double>(i) * job.sy);
    const std::uint8_t* row = job.sourceBits + y0 * job.sourcePitch;
    std::uint8_t* out = RowOut(rowsOut, i);
    for (std::uint32_t b = 0; b < job.pickBlockCount; ++b) {
      const PickBlock& block = job.pickBlocks[b];
      const std::uint8_t* window = row + block.windowStart;
      const __m128i bytes = _mm_or_si128(
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window)),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(block.fromLow))),
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window + kBlock)),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(block.fromHigh))));
      const std::uint32_t e = b * kBlock;
      if (e + kBlock <= elements) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + e), bytes);
      } else {
        alignas(16) std::uint8_t all[kBlock];
        _mm_store_si128(reinterpret_cast<__m128i*>(all), bytes);
        std::memcpy(out + e, all, elements - e);
      }
    }
  }
}

// Plans the picking loops where every fx and fy is 0 and their plan fits
// the budget; false where the other loops must run.
bool PlanPicking(Job& job, std::uint64_t budget) {
  if (LargestShift(job.newWidth, job.sx) != 0 || LargestShift(job.newHeight, job.sy) != 0) {
    return false;
  }
  job.pickBlockCount = (job.newWidth * job.bytesPerPixel + kBlock - 1) / kBlock;
  job.pickBlocks = MakePlanned<PickBlock>(job, budget, job.pickBlockCount, job.heapPlans[0],
                                          [&](PickBlock* blocks) {
                                            return PlanPickBlocks(job, blocks, job.pickBlockCount);
                                          });
  return job.pickBlocks != nullptr;
}

// Where every fx and every fy that the rows and columns use is a whole
// multiple of 1/128 (a doubling, as at ratio 2, and other enlargements by
// powers of two), every product and sum of the algorithm is exact in double:
// with fx = m / 2^K and fy = n / 2^J, a level times gx or fx needs at most 8 + K
// significant bits, a row sum S / 2^K with S = L * (2^K - m) + R * m at most
// 9 + K, and v = V / 2^(K + J) with V = S_lo * (2^J - n) + S_up * n at most
// 9 + K + J, all far within 53. Rounding then changes nothing, and
// trunc(v) = V >> (K + J): the same bytes from integer arithmetic, at a
// fraction of the cost of the conversions that bind the double loops.
constexpr std::uint32_t kOctet = 8;  // destination elements an Octet plans

struct alignas(32) Octet {
  // Per element, the left and the right neighbour as two 16-bit levels;
  // elements 0 to 3 from the low half of the window, 4 to 7 from the high.
  std::uint8_t index[32];
  std::int16_t weights[2 * kOctet];  // per element: 2^K - m, m
  std::uint32_t windowStart;
};

// Whole multiples of 4 octets, the last ones repeating the last element.
std::uint32_t OctetsFor(std::uint32_t elements) {
  return (elements + 4 * kOctet - 1) / (4 * kOctet) * 4;
}

// Plans the whole width in octets at the column shift it sets; false where
// some fx is no multiple of 1/128 or some octet's neighbours do not fit one
// window (a window never reaches past the pixel bytes of a row).
bool PlanOctets(const Job& job, Octet* octets, std::uint32_t& shift) {
  const std::uint32_t bpp = job.bytesPerPixel;
  const std::uint32_t elements = job.newWidth * bpp;
  const std::uint32_t rowBytes = job.sourceWidth * bpp;
  if (rowBytes < kWindow) {
    return false;
  }
  shift = LargestShift(job.newWidth, job.sx);
  if (shift > kMaxExactShift) {
    return false;
  }
  for (std::uint32_t o = 0; o < OctetsFor(elements); ++o) {
    Octet& octet = octets[o];
    std::uint32_t left[kOctet];
    std::uint32_t right[kOctet];
    for (std::uint32_t i = 0; i < kOctet; ++i) {
      const std::uint32_t e = o * kOctet + i < elements ? o * kOctet + i : elements - 1;
      const ElementSource source = SourceOf(job, 0, e);
      const auto m = static_cast<std::int16_t>(source.fx * static_cast<double>(1u << shift));
      left[i] = source.left;
      right[i] = source.right;
      octet.weights[2 * i] = static_cast<std::int16_t>((1 << shift) - m);
      octet.weights[2 * i + 1] = m;
    }
    std::uint32_t start = left[0];
    std::uint32_t end = right[0];
    for (std::uint32_t i = 0; i < kOctet; ++i) {
      start = left[i] < start ? left[i] : start;
      end = right[i] > end ? right[i] : end;
    }
    if (end - start >= kWindow) {
      return false;
    }
    start = start + kWindow > rowBytes ? rowBytes - kWindow : start;
    octet.windowStart = start;
    std::memset(octet.index, 0x80, sizeof octet.index);
    for (std::uint32_t i = 0; i < kOctet; ++i) {
      octet.index[4 * i] = static_cast<std::uint8_t>(left[i] - start);
      octet.index[4 * i + 2] = static_cast<std::uint8_t>(right[i] - start);
    }
  }
  return true;
}

// Thirty-two results, four octets of 32-bit lanes, as bytes in element
// order; the first count (at most 32) go to out. Each 128-bit half of an
// octet holds four of its elements, so the packed halves are put back in
// order.
TAVIMO_ALWAYS_INLINE void StoreOctets(std::uint8_t* out, __m256i a, __m256i b, __m256i c,
                                      __m256i d, std::uint32_t count) {
  const __m256i bytes = _mm256_permutevar8x32_epi32(
      _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d)),
      _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  if (count == 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  } else {
    alignas(32) std::uint8_t all[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(all), bytes);
    std::memcpy(out, all, count);
  }
}

// S of every element of a source row, as 32-bit numbers.
void ExactSums(const std::uint8_t* row, const Octet* octets, std::uint32_t count,
               std::int32_t* sums) {
  for (std::uint32_t o = 0; o < count; ++o) {
    const Octet& octet = octets[o];
    const __m256i window = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + octet.windowStart)));
    const __m256i levels = _mm256_shuffle_epi8(
        window, _mm256_load_si256(reinterpret_cast<const __m256i*>(octet.index)));
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(sums + o * kOctet),
        _mm256_madd_epi16(levels,
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(octet.weights))));
  }
}

// V >> (K + J) of eight elements; the sums are below 2^15, the weights
// (2^J - n in the low 16 bits of each lane, n in the high) at most 2^7.
TAVIMO_ALWAYS_INLINE __m256i ExactResults(const std::int32_t* lower, const std::int32_t* upper,
                                          __m256i weights, __m128i shift) {
  const __m256i pairs =
      _mm256_or_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(lower)),
                      _mm256_slli_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(upper)), 16));
  return _mm256_srl_epi32(_mm256_madd_epi16(pairs, weights), shift);
}

void FillExactRows(const Job& job, std::uint32_t firstRow, std::uint32_t endRow,
                   const RowsOut& rowsOut) {
  const Job& exact = job;
  const std::uint32_t elements = job.newWidth * job.bytesPerPixel;
  const std::uint64_t rowSums = std::uint64_t{exact.octetCount} * kOctet;
  void* heap = job.allocate(2 * rowSums * sizeof(std::int32_t) + kAlignment);
  if (!heap) {
    FillQuadRows(job, firstRow, endRow, rowsOut);
    return;
  }
  std::int32_t* sums[2] = {reinterpret_cast<std::int32_t*>(AlignUp(heap)), nullptr};
  sums[1] = sums[0] + rowSums;
  std::int64_t heldRow[2] = {-1, -1};
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(exact.columnShift + exact.rowShift));
  for (std::uint32_t i = firstRow; i < endRow; ++i) {
    const double y = static_cast<double>(i) * job.sy;
    const std::uint32_t y0 = static_cast<std::uint32_t>(y);
    const std::uint32_t y1 = (y0 == job.sourceHeight - 1) ? y0 : y0 + 1;
    const auto n = static_cast<std::int32_t>((y - static_cast<double>(y0)) *
                                             static_cast<double>(1u << exact.rowShift));
    const int lowerSlot = heldRow[1] == y0 || (heldRow[0] != y0 && heldRow[0] == y1) ? 1 : 0;
    if (heldRow[lowerSlot] != y0) {
      ExactSums(job.sourceBits + y0 * job.sourcePitch, exact.octets, exact.octetCount,
                sums[lowerSlot]);
      heldRow[lowerSlot] = y0;
    }
    const std::int32_t* lower = sums[lowerSlot];
    const std::int32_t* upper = lower;
    if (n != 0 && y1 != y0) {
      const int upperSlot = 1 - lowerSlot;
      if (heldRow[upperSlot] != y1) {
        ExactSums(job.sourceBits + y1 * job.sourcePitch, exact.octets, exact.octetCount,
                  sums[upperSlot]);
        heldRow[upperSlot] = y1;
      }
      upper = sums[upperSlot];
    }
    const __m256i weights = _mm256_set1_epi32(((1 << exact.rowShift) - n) | (n << 16));
    std::uint8_t* out = RowOut(rowsOut, i);
    for (std::uint32_t e = 0; e < elements; e += 4 * kOctet) {
      const __m256i a = ExactResults(lower + e, upper + e, weights, shift);
      const __m256i b = ExactResults(lower + e + kOctet, upper + e + kOctet, weights, shift);
      const __m256i c = ExactResults(lower + e + 2 * kOctet, upper + e + 2 * kOctet, weights, shift);
      const __m256i d = ExactResults(lower + e + 3 * kOctet, upper + e + 3 * kOctet, weights, shift);
      StoreOctets(out + e, a, b, c, d, elements - e < 4 * kOctet ? elements - e : 4 * kOctet);
    }
  }
  std::free(heap);
}

// Plans the integer loops where they give the bytes (see above), within the
// budget; false where the double loops must run.
bool PlanExact(Job& job, std::uint64_t budget) {
  job.rowShift = LargestShift(job.newHeight, job.sy);
  job.octetCount = OctetsFor(job.newWidth * job.bytesPerPixel);
  if (job.planShape.leftOnly || job.rowShift > kMaxExactShift) {
    return false;
  }
  job.octets = MakePlanned<Octet>(job, budget, job.octetCount, job.heapPlans[1],
                                  [&](Octet* octets) { return PlanOctets(job, octets, job.columnShift); });
  return job.octets != nullptr;
}

// Elsewhere the double loops' bytes come, nearly always, from single
// precision: v' computed in floats from the same levels, with the weights
// rounded to floats, lies within 2^-13 of the double v. Each path from a
// level to v' passes at most six roundings of relative size 2^-24 (the
// weight's, the product's and the sum's, in the row sum and again in the
// blend), on values whose weights add up to 1, so |v' - v| is at most
// 255 * 6 * 2^-24 plus the far smaller double roundings, below 2^-13.
// Where trunc(v' - 2^-11) equals trunc(v' + 2^-11), no whole number lies
// between v' - 2^-11 and v' + 2^-11, which holds v, so trunc(v) is that
// number. Elsewhere (v near a whole number: about one element in a thousand
// of a random picture, more in flat areas) the element is computed in
// double as the definition does. Eight floats go in a register where four
// doubles do, and the conversions that bind the double loops cost a quarter
// as much.
constexpr float kFloatMargin = 1.0f / 2048.0f;

struct alignas(32) FloatOctet {
  // Per element, the left (right) neighbour in the low byte of a 32-bit
  // lane, zero above; elements 0 to 3 from the first window, 4 to 7 from
  // the second.
  std::uint8_t left[32];
  std::uint8_t right[32];
  float leftWeight[kOctet];  // gx, rounded to float
  float rightWeight[kOctet];  // fx
  std::uint32_t windowStart[2];
};

// Plans the whole width in octets; false where some half's neighbours do
// not fit one window (a window never reaches past the pixel bytes of a row).
bool PlanFloatOctets(const Job& job, FloatOctet* octets) {
  const std::uint32_t bpp = job.bytesPerPixel;
  const std::uint32_t elements = job.newWidth * bpp;
  const std::uint32_t rowBytes = job.sourceWidth * bpp;
  if (rowBytes < kWindow) {
    return false;
  }
  for (std::uint32_t o = 0; o < OctetsFor(elements); ++o) {
    FloatOctet& octet = octets[o];
    std::memset(octet.left, 0x80, sizeof octet.left);
    std::memset(octet.right, 0x80, sizeof octet.right);
    for (std::uint32_t half = 0; half < 2; ++half) {
      std::uint32_t left[kQuad];
      std::uint32_t right[kQuad];
      for (std::uint32_t i = 0; i < kQuad; ++i) {
        const std::uint32_t n = o * kOctet + half * kQuad + i;
        const std::uint32_t e = n < elements ? n : elements - 1;
        const ElementSource source = SourceOf(job, 0, e);
        const double fx = source.fx;
        left[i] = source.left;
        right[i] = source.right;
        octet.leftWeight[half * kQuad + i] = static_cast<float>(1.0 - fx);
        octet.rightWeight[half * kQuad + i] = static_cast<float>(fx);
      }
      std::uint32_t start = left[0];
      std::uint32_t end = right[0];
      for (std::uint32_t i = 0; i < kQuad; ++i) {
        start = left[i] < start ? left[i] : start;
        end = right[i] > end ? right[i] : end;
      }
      start = start + kWindow > rowBytes ? rowBytes - kWindow : start;
      if (end - start >= kWindow) {
        return false;
      }
      octet.windowStart[half] = start;
      for (std::uint32_t i = 0; i < kQuad; ++i) {
        octet.left[16 * half + 4 * i] = static_cast<std::uint8_t>(left[i] - start);
        octet.right[16 * half + 4 * i] = static_cast<std::uint8_t>(right[i] - start);
      }
    }
  }
  return true;
}

// The row sums of eight elements of a source row in floats.
TAVIMO_ALWAYS_INLINE __m256 FloatSumsOf(const std::uint8_t* row, const FloatOctet& octet,
                                        __m256i left, __m256i right, __m256 gx, __m256 fx) {
  const __m256i windows = _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + octet.windowStart[0]))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + octet.windowStart[1])), 1);
  return _mm256_add_ps(
      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(windows, left)), gx),
      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(windows, right)), fx));
}

// The row sums of one source row, or of two (second not null) on one
// reading of the plan.
void FloatSums(const std::uint8_t* row, const std::uint8_t* second, const FloatOctet* octets,
               std::uint32_t count, float* sums, float* secondSums) {
  for (std::uint32_t o = 0; o < count; ++o) {
    const FloatOctet& octet = octets[o];
    const __m256i left = _mm256_load_si256(reinterpret_cast<const __m256i*>(octet.left));
    const __m256i right = _mm256_load_si256(reinterpret_cast<const __m256i*>(octet.right));
    const __m256 gx = _mm256_load_ps(octet.leftWeight);
    const __m256 fx = _mm256_load_ps(octet.rightWeight);
    _mm256_store_ps(sums + o * kOctet, FloatSumsOf(row, octet, left, right, gx, fx));
    if (second) {
      _mm256_store_ps(secondSums + o * kOctet, FloatSumsOf(second, octet, left, right, gx, fx));
    }
  }
}

// One element of destination row i as the definition computes it.
std::uint8_t DefinedElement(const Job& job, std::uint32_t e, std::uint32_t y0, std::uint32_t y1,
                            double fy, double gy) {
  const ElementSource source = SourceOf(job, 0, e);
  const double fx = source.fx;
  const double gx = 1.0 - fx;
  const std::uint8_t* lower = job.sourceBits + y0 * job.sourcePitch;
  const std::uint8_t* upper = job.sourceBits + y1 * job.sourcePitch;
  const double a = lower[source.left];
  const double b = lower[source.right];
  const double c = upper[source.left];
  const double d = upper[source.right];
  const double u = (c * gx + d * fx) * fy;
  const double w = (b * fx + a * gx) * gy;
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(u + w));
}

// trunc of eight results where the margin shows it, and in sure which lanes.
TAVIMO_ALWAYS_INLINE __m256i FloatResults(const float* lower, const float* upper, __m256 fy,
                                          __m256 gy, unsigned& sure) {
  const __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(upper), fy),
                                 _mm256_mul_ps(_mm256_load_ps(lower), gy));
  const __m256 margin = _mm256_set1_ps(kFloatMargin);
  const __m256i below = _mm256_cvttps_epi32(_mm256_sub_ps(v, margin));
  const __m256i above = _mm256_cvttps_epi32(_mm256_add_ps(v, margin));
  sure = static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(below, above))));
  return below;
}

void FillFloatRows(const Job& job, std::uint32_t firstRow, std::uint32_t endRow,
                   const RowsOut& rowsOut) {
  const std::uint32_t elements = job.newWidth * job.bytesPerPixel;
  const std::uint64_t rowSums = std::uint64_t{job.octetCount} * kOctet;
  void* heap = job.allocate(2 * rowSums * sizeof(float) + kAlignment);
  if (!heap) {
    FillQuadRows(job, firstRow, endRow, rowsOut);
    return;
  }
  float* sums[2] = {reinterpret_cast<float*>(AlignUp(heap)), nullptr};
  sums[1] = sums[0] + rowSums;
  std::int64_t heldRow[2] = {-1, -1};
  for (std::uint32_t i = firstRow; i < endRow; ++i) {
    const double y = static_cast<double>(i) * job.sy;
    const std::uint32_t y0 = static_cast<std::uint32_t>(y);
    const std::uint32_t y1 = (y0 == job.sourceHeight - 1) ? y0 : y0 + 1;
    const double fy = y - static_cast<double>(y0);
    const double gy = 1.0 - fy;
    const int lowerSlot = heldRow[1] == y0 || (heldRow[0] != y0 && heldRow[0] == y1) ? 1 : 0;
    const int upperSlot = 1 - lowerSlot;
    const bool needUpper = fy != 0.0 && y1 != y0;
    const bool computeLower = heldRow[lowerSlot] != y0;
    const bool computeUpper = needUpper && heldRow[upperSlot] != y1;
    const std::uint8_t* lowerRow = job.sourceBits + y0 * job.sourcePitch;
    const std::uint8_t* upperRow = job.sourceBits + y1 * job.sourcePitch;
    if (computeLower || computeUpper) {
      FloatSums(computeLower ? lowerRow : upperRow,
                computeLower && computeUpper ? upperRow : nullptr, job.floatOctets,
                job.octetCount, sums[computeLower ? lowerSlot : upperSlot], sums[upperSlot]);
    }
    heldRow[lowerSlot] = y0;
    heldRow[upperSlot] = computeUpper ? y1 : heldRow[upperSlot];
    const float* lower = sums[lowerSlot];
    const float* upper = needUpper ? sums[upperSlot] : lower;
    const __m256 fy8 = _mm256_set1_ps(static_cast<float>(fy));
    const __m256 gy8 = _mm256_set1_ps(static_cast<float>(gy));
    std::uint8_t* out = RowOut(rowsOut, i);
    for (std::uint32_t e = 0; e < elements; e += 4 * kOctet) {
      unsigned sure[4];
      __m256i results[4];
      for (std::uint32_t k = 0; k < 4; ++k) {
        results[k] = FloatResults(lower + e + k * kOctet, upper + e + k * kOctet, fy8, gy8, sure[k]);
      }
      const std::uint32_t count = elements - e < 4 * kOctet ? elements - e : 4 * kOctet;
      StoreOctets(out + e, results[0], results[1], results[2], results[3], count);
      for (std::uint32_t k = 0; k < 4; ++k) {
        for (unsigned unsure = ~sure[k] & 0xFF; unsure != 0; unsure &= unsure - 1) {
          const std::uint32_t n = k * kOctet + static_cast<std::uint32_t>(__builtin_ctz(unsure));
          if (n < count) {
            out[e + n] = DefinedElement(job, e + n, y0, y1, fy, gy);
          }
        }
      }
    }
  }
  std::free(heap);
}

// Plans the single-precision loops within the budget; false where the
// double loops must run.
bool PlanInFloats(Job& job, std::uint64_t budget) {
  job.octetCount = OctetsFor(job.newWidth * job.bytesPerPixel);
  if (job.planShape.leftOnly) {
    return false;
  }
  job.floatOctets = MakePlanned<FloatOctet>(job, budget, job.octetCount, job.heapPlans[1],
                                            [&](FloatOctet* octets) { return PlanFloatOctets(job, octets); });
  return job.floatOctets != nullptr;
}
#endif

static_assert(sizeof(Job) <= sizeof(RowPlanStorage), "a plan fits its storage");

void PlanJob(Job& job, FIBITMAP* source, unsigned newWidth, unsigned newHeight,
             ScratchAllocator allocate) {
  job.allocate = allocate;
  job.path = Path::Nothing;
  job.sourceWidth = FreeImage_GetWidth(source);
  job.sourceHeight = FreeImage_GetHeight(source);
  job.newWidth = newWidth;
  job.newHeight = newHeight;
  if (job.sourceWidth == 0 || job.sourceHeight == 0 || job.newWidth == 0 || job.newHeight == 0) {
    return;
  }
  job.bytesPerPixel = FreeImage_GetBPP(source) >> 3;
  job.sourcePitch = FreeImage_GetPitch(source);
  job.sourceBits = FreeImage_GetBits(source);
  job.sx = static_cast<double>(job.sourceWidth) / static_cast<double>(job.newWidth);
  job.sy = static_cast<double>(job.sourceHeight) / static_cast<double>(job.newHeight);

  // The destination's rows as FreeImage would align them, whether or not
  // they are ever held together.
  const std::uint64_t destinationPitch = (std::uint64_t{job.newWidth} * job.bytesPerPixel + 3) / 4 * 4;
  const std::uint64_t imageBytes = std::uint64_t{job.sourcePitch} * job.sourceHeight +
                                   destinationPitch * job.newHeight;
  const std::uint64_t budget =
      imageBytes / 100 > kMinScratchBudget ? imageBytes / 100 : kMinScratchBudget;
  // Picking needs no plan of quads: at whole steps, making one would cost a
  // good part of the copy.
#if defined(__AVX2__)
  // 8-bit rows at ratio 0.5 are quicker from HalveRow's mask and pack
  // than from byte shuffles.
  if (job.bytesPerPixel == 1 && CanHalve(job)) {
    job.path = Path::Halving;
    return;
  }
  if (PlanPicking(job, budget)) {
    job.path = Path::Picking;
    return;
  }
#elif defined(__SSE2__)
  if (CanHalve(job)) {
    job.path = Path::Halving;
    return;
  }
#endif
  const std::uint64_t planBytes = PlanBytes(QuadsFor(job.newWidth * job.bytesPerPixel));
  job.heapPlans[0] = planBytes <= budget ? job.allocate(planBytes + kAlignment) : nullptr;
  if (job.heapPlans[0]) {
    Quad* quads = reinterpret_cast<Quad*>(AlignUp(job.heapPlans[0]));
    job.plan = quads;
    job.planShape = PlanColumns(job, 0, job.newWidth, quads);
    job.path = Path::Quads;
#if defined(__AVX2__)
    if (PlanExact(job, budget)) {
      job.path = Path::Exact;
    } else if (PlanInFloats(job, budget)) {
      job.path = Path::InFloats;
    }
#endif
    return;
  }
  // A call keeps a strip's plan and sums within the budget, and has a strip
  // of kMinStripPixels at least.
  const std::uint64_t perPixel =
      (PlanBytes(1) + SumsBytes(1)) * job.bytesPerPixel / kQuad + 1;
  const std::uint64_t pixels = budget / perPixel;
  job.stripPixels = pixels < kMinStripPixels  ? kMinStripPixels
                    : pixels < job.newWidth ? static_cast<std::uint32_t>(pixels)
                                            : job.newWidth;
  job.path = Path::ColumnStrips;
}

// A Job is trivially copied in and out of its storage, so that no header's
// placement new is needed.
Job JobIn(const RowPlanStorage& storage) {
  Job job;
  std::memcpy(&job, storage.bytes, sizeof job);
  return job;
}

}  // namespace

void MakeRowPlan(RowPlanStorage* storage, FIBITMAP* source, unsigned newWidth,
                 unsigned newHeight, ScratchAllocator allocate) {
  Job job{};
  PlanJob(job, source, newWidth, newHeight, allocate);
  std::memcpy(storage->bytes, &job, sizeof job);
}

void ReleaseRowPlan(RowPlanStorage* storage) {
  const Job job = JobIn(*storage);
  std::free(job.heapPlans[0]);
  std::free(job.heapPlans[1]);
}

bool FillRowsOfPlan(const RowPlanStorage& storage, unsigned firstRow, unsigned rowCount,
                    std::uint8_t* rows, std::ptrdiff_t pitch) {
  const Job job = JobIn(storage);
  const RowsOut out{rows, pitch, firstRow};
  const std::uint32_t endRow = firstRow + rowCount;
  switch (job.path) {
    case Path::Nothing:
      break;
#if defined(__SSE2__)
    case Path::Halving:
      FillHalvedRows(job, firstRow, endRow, out);
      break;
#endif
#if defined(__AVX2__)
    case Path::Picking:
      FillPickedRows(job, firstRow, endRow, out);
      break;
    case Path::Exact:
      FillExactRows(job, firstRow, endRow, out);
      break;
    case Path::InFloats:
      FillFloatRows(job, firstRow, endRow, out);
      break;
#endif
    case Path::Quads:
      FillQuadRows(job, firstRow, endRow, out);
      break;
    case Path::ColumnStrips:
      FillColumnStrips(job, firstRow, endRow, out);
      break;
    default:
      return false;
  }
  return true;
}

extern const RowKernel kRowKernel = {MakeRowPlan, ReleaseRowPlan, FillRowsOfPlan};

}  // namespace TAVIMO_KERNEL_NAMESPACE
