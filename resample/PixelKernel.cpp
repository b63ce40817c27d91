// Bilinear interpolation on the raw pixel buffers.
//
// This file is compiled once per instruction set, into the namespace named by
// TAVIMO_KERNEL_NAMESPACE, with the SIMD branch that the compiler flags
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
// A * gx + Bn * fx exactly: IEEE addition is commutative.
//
// The work goes in vertical strips of destination columns so that the column
// tables and the two cached rows of sums stay small, whatever the image size.

#include <cstddef>
#include <cstdint>

#include <FreeImage.h>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "PixelKernel.h"

namespace TAVIMO_KERNEL_NAMESPACE {
namespace {

constexpr std::uint32_t kStripPixels = 512;
constexpr std::uint32_t kMaxBytesPerPixel = 3;
constexpr std::uint32_t kStripElements = kStripPixels * kMaxBytesPerPixel;

// For each element (pixel and channel) of a strip: the byte offsets in a
// source row of its left and right neighbours, and their weights gx and fx.
struct StripColumns {
  std::uint32_t count;
  std::uint32_t left[kStripElements];
  std::uint32_t right[kStripElements];
  double leftWeight[kStripElements];
  double rightWeight[kStripElements];
};

void FillStripColumns(std::uint32_t firstColumn, std::uint32_t pixels, double sx,
                      std::uint32_t sourceWidth, std::uint32_t bytesPerPixel,
                      StripColumns& columns) {
  columns.count = pixels * bytesPerPixel;
  for (std::uint32_t p = 0; p < pixels; ++p) {
    const double x = static_cast<double>(firstColumn + p) * sx;
    const std::uint32_t x0 = static_cast<std::uint32_t>(x);
    const std::uint32_t x1 = (x0 == sourceWidth - 1) ? x0 : x0 + 1;
    const double fx = x - static_cast<double>(x0);
    const double gx = 1.0 - fx;
    for (std::uint32_t k = 0; k < bytesPerPixel; ++k) {
      const std::uint32_t e = p * bytesPerPixel + k;
      columns.left[e] = x0 * bytesPerPixel + k;
      columns.right[e] = x1 * bytesPerPixel + k;
      columns.leftWeight[e] = gx;
      columns.rightWeight[e] = fx;
    }
  }
}

// sums[e] = left * gx + right * fx for every element of the strip.
// gatherSafe says that reading up to three bytes past any offset stays
// inside the source buffer (true for every row but the last).
void SumRow(const std::uint8_t* row, bool gatherSafe, const StripColumns& columns,
            double* sums) {
  std::uint32_t e = 0;
#if defined(__AVX512F__) && defined(__AVX512BW__)
  if (gatherSafe) {
    const __m512i lowByte = _mm512_set1_epi32(0xFF);
    for (; e + 16 <= columns.count; e += 16) {
      const __m512i left = _mm512_and_si512(
          _mm512_i32gather_epi32(_mm512_loadu_si512(columns.left + e), row, 1), lowByte);
      const __m512i right = _mm512_and_si512(
          _mm512_i32gather_epi32(_mm512_loadu_si512(columns.right + e), row, 1), lowByte);
      const __m512d leftLow = _mm512_cvtepi32_pd(_mm512_castsi512_si256(left));
      const __m512d leftHigh = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(left, 1));
      const __m512d rightLow = _mm512_cvtepi32_pd(_mm512_castsi512_si256(right));
      const __m512d rightHigh = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(right, 1));
      _mm512_storeu_pd(sums + e,
                       _mm512_add_pd(_mm512_mul_pd(leftLow, _mm512_loadu_pd(columns.leftWeight + e)),
                                     _mm512_mul_pd(rightLow, _mm512_loadu_pd(columns.rightWeight + e))));
      _mm512_storeu_pd(sums + e + 8,
                       _mm512_add_pd(_mm512_mul_pd(leftHigh, _mm512_loadu_pd(columns.leftWeight + e + 8)),
                                     _mm512_mul_pd(rightHigh, _mm512_loadu_pd(columns.rightWeight + e + 8))));
    }
  }
#elif defined(__AVX2__)
  if (gatherSafe) {
    const __m256i lowByte = _mm256_set1_epi32(0xFF);
    const int* base = reinterpret_cast<const int*>(row);
    for (; e + 8 <= columns.count; e += 8) {
      const __m256i left = _mm256_and_si256(
          _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.left + e)), 1),
          lowByte);
      const __m256i right = _mm256_and_si256(
          _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.right + e)), 1),
          lowByte);
      const __m256d leftLow = _mm256_cvtepi32_pd(_mm256_castsi256_si128(left));
      const __m256d leftHigh = _mm256_cvtepi32_pd(_mm256_extracti128_si256(left, 1));
      const __m256d rightLow = _mm256_cvtepi32_pd(_mm256_castsi256_si128(right));
      const __m256d rightHigh = _mm256_cvtepi32_pd(_mm256_extracti128_si256(right, 1));
      _mm256_storeu_pd(sums + e,
                       _mm256_add_pd(_mm256_mul_pd(leftLow, _mm256_loadu_pd(columns.leftWeight + e)),
                                     _mm256_mul_pd(rightLow, _mm256_loadu_pd(columns.rightWeight + e))));
      _mm256_storeu_pd(sums + e + 4,
                       _mm256_add_pd(_mm256_mul_pd(leftHigh, _mm256_loadu_pd(columns.leftWeight + e + 4)),
                                     _mm256_mul_pd(rightHigh, _mm256_loadu_pd(columns.rightWeight + e + 4))));
    }
  }
#else
  (void)gatherSafe;
#endif
  for (; e < columns.count; ++e) {
    sums[e] = static_cast<double>(row[columns.left[e]]) * columns.leftWeight[e] +
              static_cast<double>(row[columns.right[e]]) * columns.rightWeight[e];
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

}  // namespace

void FillScaledPixels(FIBITMAP* source, FIBITMAP* destination) {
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
  // The gathers take signed 32-bit offsets and read four bytes at each.
  const bool rowGatherable =
      static_cast<std::uint64_t>(sourceWidth) * bytesPerPixel + 3 <= INT32_MAX;

  StripColumns columns;
  double rowSums[2][kStripElements];
  for (std::uint32_t firstColumn = 0; firstColumn < newWidth; firstColumn += kStripPixels) {
    const std::uint32_t left = newWidth - firstColumn;
    FillStripColumns(firstColumn, left < kStripPixels ? left : kStripPixels, sx, sourceWidth,
                     bytesPerPixel, columns);

    // Which source row each buffer of rowSums holds, if any.
    std::int64_t heldRow[2] = {-1, -1};
    auto sumsOf = [&](std::uint32_t row, std::int64_t keepRow) -> const double* {
      for (int slot = 0; slot < 2; ++slot) {
        if (heldRow[slot] == row) {
          return rowSums[slot];
        }
      }
      const int slot = (heldRow[0] == keepRow) ? 1 : 0;
      const bool gatherSafe = rowGatherable && row + 1 < sourceHeight;
      SumRow(sourceBits + row * sourcePitch, gatherSafe, columns, rowSums[slot]);
      heldRow[slot] = row;
      return rowSums[slot];
    };

    for (std::uint32_t i = 0; i < newHeight; ++i) {
      const double y = static_cast<double>(i) * sy;
      const std::uint32_t y0 = static_cast<std::uint32_t>(y);
      const std::uint32_t y1 = (y0 == sourceHeight - 1) ? y0 : y0 + 1;
      const double fy = y - static_cast<double>(y0);
      const double gy = 1.0 - fy;
      const double* lower = sumsOf(y0, y1);
      const double* upper = (y1 == y0) ? lower : sumsOf(y1, y0);
      BlendRows(upper, lower, fy, gy, columns.count,
                destinationBits + i * destinationPitch + firstColumn * bytesPerPixel);
    }
  }
}

}  // namespace TAVIMO_KERNEL_NAMESPACE
