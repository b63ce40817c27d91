// Bilinear interpolation on the raw pixel buffers.
//
// This file is compiled once per instruction set, into the namespace named by
// TAVIMO_KERNEL_NAMESPACE, with the SIMD branches that the compiler flags
// select. It includes no header with inline C++ functions: the linker keeps
// one copy of each such function for the whole program and could pick an
// AVX-512 one for the baseline kernel.
//
// Every destination byte is trunc(v) with
//   u = (C * gx + D * fx) * fy,  w = (Bn * fx + A * gx) * gy,  v = u + w,
// each operation rounded to double on its own. The two sums in brackets
// depend only on a source row and a destination column, not on fy, so they
// are computed once per source row and column ("row sums") and shared by
// every destination row that reads that source row. Bn * fx + A * gx equals
// A * gx + Bn * fx exactly: IEEE addition is commutative. Where a weight is
// exactly 0 (fy = 0, or fx = 0 across a strip) the products by 0 and 1 are
// exact too, so those rows skip them and give the same bytes.
//
// The work goes in vertical strips of destination columns. A strip is the
// whole width unless the scratch for that would exceed the caller's budget,
// so memory stays bounded for very wide, very short images. A call fills one
// band of destination rows; bands on other threads plan their strips and
// keep their row sums on their own, and write other rows: every band's
// bytes are those a single pass over all rows gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <FreeImage.h>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "PixelKernel.h"

namespace TAVIMO_KERNEL_NAMESPACE {
namespace {

constexpr std::uint32_t kMinStripPixels = 256;

// The SIMD row sums take kGroup consecutive elements at a time and pick
// their neighbours with byte shuffles from a window of kWindow source bytes.
// The baseline has no window; kGroup only sizes its (unused) window tables.
#if defined(__AVX512VBMI__)
constexpr std::uint32_t kGroup = 16;
constexpr std::uint32_t kWindow = 64;
#elif defined(__AVX2__)
constexpr std::uint32_t kGroup = 8;
constexpr std::uint32_t kWindow = 32;
#else
constexpr std::uint32_t kGroup = 8;
#endif
#if defined(__AVX512VBMI__) || defined(__AVX2__)
// windowStart of a group whose neighbours do not fit in one window.
constexpr std::uint32_t kNoWindow = UINT32_MAX;
#endif

// What one strip of destination columns reads from each source row.
struct Strip {
  std::uint32_t count = 0;        // elements (pixels x channels)
  std::uint32_t* left = nullptr;  // byte offset in a source row of each element's left neighbour
  std::uint32_t* right = nullptr;
  double* leftWeight = nullptr;  // gx
  double* rightWeight = nullptr;  // fx
  // Per group: the offset in a source row of its window, or kNoWindow; per
  // element: where its two neighbours lie in that window.
  std::uint32_t* windowStart = nullptr;
  std::uint8_t* leftInWindow = nullptr;
  std::uint8_t* rightInWindow = nullptr;
  double* sums[2] = {nullptr, nullptr};  // the row sums of two source rows
  // Every fx of the strip is 0 (an integral step, as at ratio 0.5): each
  // sum is then A * 1 + Bn * 0, which is exactly A.
  bool leftOnly = false;
};

constexpr std::size_t kAlignment = 64;

constexpr std::size_t Aligned(std::size_t bytes) {
  return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

constexpr std::size_t StripBytes(std::uint32_t pixels, std::uint32_t bytesPerPixel) {
  const std::size_t elements = static_cast<std::size_t>(pixels) * bytesPerPixel;
  const std::size_t groups = elements / kGroup + 1;
  return 2 * Aligned(elements * sizeof(std::uint32_t)) + 4 * Aligned(elements * sizeof(double)) +
         Aligned(groups * sizeof(std::uint32_t)) + 2 * Aligned(elements);
}

// Lays the strip's arrays out in memory of StripBytes(pixels) bytes.
void LayOutStrip(unsigned char* memory, std::uint32_t pixels, std::uint32_t bytesPerPixel,
                 Strip& strip) {
  const std::size_t elements = static_cast<std::size_t>(pixels) * bytesPerPixel;
  const std::size_t groups = elements / kGroup + 1;
  auto take = [&memory](std::size_t bytes) {
    unsigned char* part = memory;
    memory += Aligned(bytes);
    return part;
  };
  strip.left = reinterpret_cast<std::uint32_t*>(take(elements * sizeof(std::uint32_t)));
  strip.right = reinterpret_cast<std::uint32_t*>(take(elements * sizeof(std::uint32_t)));
  strip.leftWeight = reinterpret_cast<double*>(take(elements * sizeof(double)));
  strip.rightWeight = reinterpret_cast<double*>(take(elements * sizeof(double)));
  strip.sums[0] = reinterpret_cast<double*>(take(elements * sizeof(double)));
  strip.sums[1] = reinterpret_cast<double*>(take(elements * sizeof(double)));
  strip.windowStart = reinterpret_cast<std::uint32_t*>(take(groups * sizeof(std::uint32_t)));
  strip.leftInWindow = take(elements);
  strip.rightInWindow = take(elements);
}

#if defined(__AVX512VBMI__) || defined(__AVX2__)
// Finds each group's window. A window never reaches past the pixel bytes of
// a row (rowBytes), so no row is read beyond its end.
void PlanWindows(std::uint32_t rowBytes, Strip& strip) {
  for (std::uint32_t g = 0; g < strip.count / kGroup; ++g) {
    const std::uint32_t first = g * kGroup;
    std::uint32_t start = strip.left[first];
    std::uint32_t end = strip.right[first];
    for (std::uint32_t e = first; e < first + kGroup; ++e) {
      start = strip.left[e] < start ? strip.left[e] : start;
      end = strip.right[e] > end ? strip.right[e] : end;
    }
    if (end - start >= kWindow || start + kWindow > rowBytes) {
      strip.windowStart[g] = kNoWindow;
      continue;
    }
    strip.windowStart[g] = start;
    for (std::uint32_t e = first; e < first + kGroup; ++e) {
      strip.leftInWindow[e] = static_cast<std::uint8_t>(strip.left[e] - start);
      strip.rightInWindow[e] = static_cast<std::uint8_t>(strip.right[e] - start);
    }
  }
}
#endif

void PlanStrip(std::uint32_t firstColumn, std::uint32_t pixels, double sx,
               std::uint32_t sourceWidth, std::uint32_t bytesPerPixel, Strip& strip) {
  strip.count = pixels * bytesPerPixel;
  strip.leftOnly = true;
  for (std::uint32_t p = 0; p < pixels; ++p) {
    const double x = static_cast<double>(firstColumn + p) * sx;
    const std::uint32_t x0 = static_cast<std::uint32_t>(x);
    const std::uint32_t x1 = (x0 == sourceWidth - 1) ? x0 : x0 + 1;
    const double fx = x - static_cast<double>(x0);
    const double gx = 1.0 - fx;
    strip.leftOnly = strip.leftOnly && fx == 0.0;
    for (std::uint32_t k = 0; k < bytesPerPixel; ++k) {
      const std::uint32_t e = p * bytesPerPixel + k;
      strip.left[e] = x0 * bytesPerPixel + k;
      strip.right[e] = x1 * bytesPerPixel + k;
      strip.leftWeight[e] = gx;
      strip.rightWeight[e] = fx;
    }
  }
#if defined(__AVX512VBMI__) || defined(__AVX2__)
  PlanWindows(sourceWidth * bytesPerPixel, strip);
#endif
}

// sums[e] = left * gx + right * fx for elements from..to-1, one at a time.
void SumDirectly(const std::uint8_t* row, const Strip& strip, std::uint32_t from,
                 std::uint32_t to, double* sums) {
  for (std::uint32_t e = from; e < to; ++e) {
    sums[e] = static_cast<double>(row[strip.left[e]]) * strip.leftWeight[e] +
              static_cast<double>(row[strip.right[e]]) * strip.rightWeight[e];
  }
}

#if defined(__AVX512VBMI__)
// The neighbours of 16 elements, as 16 levels in a 128-bit register.
__m128i PickFromWindow(__m512i window, const std::uint8_t* indexes) {
  const __m512i index =
      _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(indexes)));
  return _mm512_castsi512_si128(_mm512_permutexvar_epi8(index, window));
}

__m512d SumEight(__m256i left, __m256i right, const double* leftWeight, const double* rightWeight) {
  return _mm512_add_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(left), _mm512_loadu_pd(leftWeight)),
                       _mm512_mul_pd(_mm512_cvtepi32_pd(right), _mm512_loadu_pd(rightWeight)));
}

// The sums of one group of elements, whose neighbours all lie in window.
void SumGroup(const std::uint8_t* window, const std::uint8_t* leftInWindow,
              const std::uint8_t* rightInWindow, const double* leftWeight,
              const double* rightWeight, double* sums) {
  const __m512i bytes = _mm512_loadu_si512(window);
  const __m512i left = _mm512_cvtepu8_epi32(PickFromWindow(bytes, leftInWindow));
  const __m512i right = _mm512_cvtepu8_epi32(PickFromWindow(bytes, rightInWindow));
  _mm512_storeu_pd(sums, SumEight(_mm512_castsi512_si256(left), _mm512_castsi512_si256(right),
                                  leftWeight, rightWeight));
  _mm512_storeu_pd(sums + 8, SumEight(_mm512_extracti64x4_epi64(left, 1),
                                      _mm512_extracti64x4_epi64(right, 1), leftWeight + 8,
                                      rightWeight + 8));
}
#elif defined(__AVX2__)
// The neighbours of 8 elements from a 32-byte window, as 8 levels: each
// 16-byte half is shuffled on its own and the index's bit 7 blanks the
// half that does not hold the byte.
__m128i PickFromWindow(__m128i low, __m128i high, const std::uint8_t* indexes) {
  const __m128i index = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(indexes));
  const __m128i inHigh = _mm_cmpgt_epi8(index, _mm_set1_epi8(15));
  const __m128i fromLow = _mm_shuffle_epi8(low, _mm_or_si128(index, inHigh));
  const __m128i fromHigh = _mm_shuffle_epi8(high, _mm_sub_epi8(index, _mm_set1_epi8(16)));
  return _mm_or_si128(fromLow, fromHigh);
}

__m256d SumFour(__m128i left, __m128i right, const double* leftWeight, const double* rightWeight) {
  return _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(left), _mm256_loadu_pd(leftWeight)),
                       _mm256_mul_pd(_mm256_cvtepi32_pd(right), _mm256_loadu_pd(rightWeight)));
}

// The sums of one group of elements, whose neighbours all lie in window.
void SumGroup(const std::uint8_t* window, const std::uint8_t* leftInWindow,
              const std::uint8_t* rightInWindow, const double* leftWeight,
              const double* rightWeight, double* sums) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 16));
  const __m256i left = _mm256_cvtepu8_epi32(PickFromWindow(low, high, leftInWindow));
  const __m256i right = _mm256_cvtepu8_epi32(PickFromWindow(low, high, rightInWindow));
  _mm256_storeu_pd(sums, SumFour(_mm256_castsi256_si128(left), _mm256_castsi256_si128(right),
                                 leftWeight, rightWeight));
  _mm256_storeu_pd(sums + 4, SumFour(_mm256_extracti128_si256(left, 1),
                                     _mm256_extracti128_si256(right, 1), leftWeight + 4,
                                     rightWeight + 4));
}
#endif

#if defined(__AVX512VBMI__) || defined(__AVX2__)
// The sums of every whole group of the strip. The arrays are copied out of
// the strip first: every SIMD store may alias anything, so the compiler
// would reload them after each one.
void SumGroups(const std::uint8_t* row, const Strip& strip, double* sums) {
  const std::uint32_t* windowStart = strip.windowStart;
  const std::uint8_t* leftInWindow = strip.leftInWindow;
  const std::uint8_t* rightInWindow = strip.rightInWindow;
  const double* leftWeight = strip.leftWeight;
  const double* rightWeight = strip.rightWeight;
  const std::uint32_t groups = strip.count / kGroup;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const std::uint32_t e = g * kGroup;
    if (windowStart[g] == kNoWindow) {
      SumDirectly(row, strip, e, e + kGroup, sums);
    } else {
      SumGroup(row + windowStart[g], leftInWindow + e, rightInWindow + e, leftWeight + e,
               rightWeight + e, sums + e);
    }
  }
}
#endif

// sums[e] = left * gx + right * fx for every element of the strip.
void SumRow(const std::uint8_t* row, const Strip& strip, double* sums) {
  if (strip.leftOnly) {
    for (std::uint32_t e = 0; e < strip.count; ++e) {
      sums[e] = static_cast<double>(row[strip.left[e]]);
    }
    return;
  }
  std::uint32_t done = 0;
#if defined(__AVX512VBMI__) || defined(__AVX2__)
  SumGroups(row, strip, sums);
  done = strip.count / kGroup * kGroup;
#endif
  SumDirectly(row, strip, done, strip.count, sums);
}

// out[e] = left neighbour of e in row: the whole result for a row with
// fy = 0 in a strip with every fx = 0, where v = (A * 1 + Bn * 0) * 1 + 0.
void PickRow(const std::uint8_t* row, const Strip& strip, std::uint8_t* out) {
  std::uint32_t e = 0;
#if defined(__AVX512VBMI__) || defined(__AVX2__)
  for (std::uint32_t g = 0; g < strip.count / kGroup; ++g, e += kGroup) {
    if (strip.windowStart[g] == kNoWindow) {
      for (std::uint32_t k = e; k < e + kGroup; ++k) {
        out[k] = row[strip.left[k]];
      }
      continue;
    }
    const std::uint8_t* window = row + strip.windowStart[g];
#if defined(__AVX512VBMI__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + e),
                     PickFromWindow(_mm512_loadu_si512(window), strip.leftInWindow + e));
#else
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + e),
                     PickFromWindow(low, high, strip.leftInWindow + e));
#endif
  }
#endif
  for (; e < strip.count; ++e) {
    out[e] = row[strip.left[e]];
  }
}

// out[e] = trunc(lower[e]): the result for a row with fy = 0, where
// v = upper * 0 + lower * 1 is exactly lower.
void TruncateRow(const double* lower, std::uint32_t count, std::uint8_t* out) {
  std::uint32_t e = 0;
#if defined(__AVX512F__) && defined(__AVX512BW__)
  for (; e + 16 <= count; e += 16) {
    const __m512i levels =
        _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(_mm512_loadu_pd(lower + e))),
                           _mm512_cvttpd_epi32(_mm512_loadu_pd(lower + e + 8)), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + e), _mm512_cvtepi32_epi8(levels));
  }
#elif defined(__AVX2__)
  for (; e + 8 <= count; e += 8) {
    const __m128i words = _mm_packus_epi32(_mm256_cvttpd_epi32(_mm256_loadu_pd(lower + e)),
                                           _mm256_cvttpd_epi32(_mm256_loadu_pd(lower + e + 4)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + e), _mm_packus_epi16(words, words));
  }
#endif
  for (; e < count; ++e) {
    out[e] = static_cast<std::uint8_t>(static_cast<std::int32_t>(lower[e]));
  }
}

// out[e] = trunc(upper[e] * fy + lower[e] * gy): upper holds the sums of
// source row y1, lower those of row y0.
void BlendRows(const double* upper, const double* lower, double fy, double gy,
               std::uint32_t count, std::uint8_t* out) {
  std::uint32_t e = 0;
#if defined(__AVX512F__) && defined(__AVX512BW__)
  const __m512d fy8 = _mm512_set1_pd(fy);
  const __m512d gy8 = _mm512_set1_pd(gy);
  for (; e + 16 <= count; e += 16) {
    const __m512d low = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(upper + e), fy8),
                                      _mm512_mul_pd(_mm512_loadu_pd(lower + e), gy8));
    const __m512d high = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(upper + e + 8), fy8),
                                       _mm512_mul_pd(_mm512_loadu_pd(lower + e + 8), gy8));
    const __m512i levels = _mm512_inserti64x4(
        _mm512_castsi256_si512(_mm512_cvttpd_epi32(low)), _mm512_cvttpd_epi32(high), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + e), _mm512_cvtepi32_epi8(levels));
  }
#elif defined(__AVX2__)
  const __m256d fy4 = _mm256_set1_pd(fy);
  const __m256d gy4 = _mm256_set1_pd(gy);
  for (; e + 8 <= count; e += 8) {
    const __m256d low = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(upper + e), fy4),
                                      _mm256_mul_pd(_mm256_loadu_pd(lower + e), gy4));
    const __m256d high = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(upper + e + 4), fy4),
                                       _mm256_mul_pd(_mm256_loadu_pd(lower + e + 4), gy4));
    const __m128i words = _mm_packus_epi32(_mm256_cvttpd_epi32(low), _mm256_cvttpd_epi32(high));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + e), _mm_packus_epi16(words, words));
  }
#endif
  for (; e < count; ++e) {
    const double v = upper[e] * fy + lower[e] * gy;
    out[e] = static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
  }
}

// Widest strip whose scratch stays within scratchBytes.
std::uint32_t StripPixels(std::uint32_t newWidth, std::uint32_t bytesPerPixel,
                          std::uint64_t scratchBytes) {
  const std::uint64_t perPixel = StripBytes(1024, bytesPerPixel) / 1024 + 1;
  std::uint64_t pixels = scratchBytes / perPixel;
  pixels = pixels < kMinStripPixels ? kMinStripPixels : pixels;
  return pixels < newWidth ? static_cast<std::uint32_t>(pixels) : newWidth;
}

}  // namespace

void FillScaledRows(FIBITMAP* source, FIBITMAP* destination, std::uint32_t firstRow,
                    std::uint32_t endRow, std::uint64_t scratchBytes) {
  const std::uint32_t sourceWidth = FreeImage_GetWidth(source);
  const std::uint32_t sourceHeight = FreeImage_GetHeight(source);
  const std::uint32_t newWidth = FreeImage_GetWidth(destination);
  const std::uint32_t newHeight = FreeImage_GetHeight(destination);
  if (sourceWidth == 0 || sourceHeight == 0 || newWidth == 0 || newHeight == 0) {
    return;
  }
  const std::uint32_t bytesPerPixel = FreeImage_GetBPP(source) >> 3;
  const std::size_t sourcePitch = FreeImage_GetPitch(source);
  const std::size_t destinationPitch = FreeImage_GetPitch(destination);
  const std::uint8_t* sourceBits = FreeImage_GetBits(source);
  std::uint8_t* destinationBits = FreeImage_GetBits(destination);

  const double sx = static_cast<double>(sourceWidth) / static_cast<double>(newWidth);
  const double sy = static_cast<double>(sourceHeight) / static_cast<double>(newHeight);

  // The scratch comes from the heap; should that fail, a minimal strip on
  // the stack still does the work.
  std::uint32_t stripPixels = StripPixels(newWidth, bytesPerPixel, scratchBytes);
  void* heap = std::malloc(StripBytes(stripPixels, bytesPerPixel) + kAlignment);
  alignas(kAlignment) unsigned char stack[StripBytes(kMinStripPixels, 3)];
  unsigned char* memory = stack;
  if (heap) {
    memory = static_cast<unsigned char*>(heap);
    memory += (kAlignment - reinterpret_cast<std::uintptr_t>(memory) % kAlignment) % kAlignment;
  } else {
    stripPixels = newWidth < kMinStripPixels ? newWidth : kMinStripPixels;
  }

  Strip strip;
  LayOutStrip(memory, stripPixels, bytesPerPixel, strip);
  for (std::uint32_t firstColumn = 0; firstColumn < newWidth; firstColumn += stripPixels) {
    const std::uint32_t remaining = newWidth - firstColumn;
    PlanStrip(firstColumn, remaining < stripPixels ? remaining : stripPixels, sx, sourceWidth,
              bytesPerPixel, strip);

    // Which source row each buffer of sums holds, if any.
    std::int64_t heldRow[2] = {-1, -1};
    auto sumsOf = [&](std::uint32_t row, std::int64_t keepRow) -> const double* {
      for (int slot = 0; slot < 2; ++slot) {
        if (heldRow[slot] == row) {
          return strip.sums[slot];
        }
      }
      const int slot = (heldRow[0] == keepRow) ? 1 : 0;
      SumRow(sourceBits + row * sourcePitch, strip, strip.sums[slot]);
      heldRow[slot] = row;
      return strip.sums[slot];
    };

    for (std::uint32_t i = firstRow; i < endRow && i < newHeight; ++i) {
      const double y = static_cast<double>(i) * sy;
      const std::uint32_t y0 = static_cast<std::uint32_t>(y);
      const std::uint32_t y1 = (y0 == sourceHeight - 1) ? y0 : y0 + 1;
      const double fy = y - static_cast<double>(y0);
      const double gy = 1.0 - fy;
      std::uint8_t* out = destinationBits + i * destinationPitch + firstColumn * bytesPerPixel;
      if (fy == 0.0 && strip.leftOnly) {
        PickRow(sourceBits + y0 * sourcePitch, strip, out);
      } else if (fy == 0.0) {
        TruncateRow(sumsOf(y0, y1), strip.count, out);
      } else {
        const double* lower = sumsOf(y0, y1);
        const double* upper = (y1 == y0) ? lower : sumsOf(y1, y0);
        BlendRows(upper, lower, fy, gy, strip.count, out);
      }
    }
  }
  std::free(heap);
}

}  // namespace TAVIMO_KERNEL_NAMESPACE
