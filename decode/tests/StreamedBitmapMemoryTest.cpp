// Which pictures may decode to more than the memory left, as only a window
// of their rows is ever resident: PNGs the library decodes a row at a time
// into a bitmap the tool takes, and JPEGs, when the tool takes the rows as
// they are decoded, and only where that window fits.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "DecodeBudget.h"
#include "PngRowsInOrder.h"

namespace {

std::string Big32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A chunk of that type and data, its CRC left zero (nothing here reads it).
std::string Chunk(const char* type, const std::string& data) {
  return Big32(static_cast<std::uint32_t>(data.size())) + type + data + std::string(4, '\0');
}

// A PNG file's start: the signature, IHDR, the chunks given, then an IDAT.
std::string Png(std::uint32_t width, std::uint32_t height, int depth, int type, int interlace,
                const std::string& chunks = "") {
  const std::string header = Big32(width) + Big32(height) + static_cast<char>(depth) +
                             static_cast<char>(type) + std::string(2, '\0') +
                             static_cast<char>(interlace);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) + chunks +
         Chunk("IDAT", std::string(16, '\0'));
}

bool InOrder(const std::string& file) {
  return PngRowsInOrder(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

TEST(PngRowsInOrder, TakesOnlyPlainGreyAndRgbOfEightBitsNotInterlaced) {
  struct Case {
    const char* what;
    std::string file;
    bool inOrder;
  };
  const std::string transparency = Chunk("tRNS", std::string(6, '\0'));
  const Case cases[] = {
      {"RGB", Png(40, 30, 8, 2, 0), true},
      {"grey", Png(40, 30, 8, 0, 0), true},
      {"grey with a transparent level", Png(40, 30, 8, 0, 0, Chunk("tRNS", std::string(2, '\0'))),
       false},
      {"RGB after text and pHYs",
       Png(40, 30, 8, 2, 0, Chunk("tEXt", "a\0b") + Chunk("pHYs", std::string(9, '\1'))), true},
      {"RGB with a transparent colour", Png(40, 30, 8, 2, 0, transparency), false},
      {"interlaced", Png(40, 30, 8, 2, 1), false},
      {"16 bits a sample", Png(40, 30, 16, 2, 0), false},
      {"palette", Png(40, 30, 8, 3, 0), false},
      {"grey of 4 bits", Png(40, 30, 4, 0, 0), false},
      {"RGBA", Png(40, 30, 8, 6, 0), false},
      {"cut before its IDAT", Png(40, 30, 8, 2, 0).substr(0, 40), false},
      {"no PNG", std::string(64, 'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InOrder(c.file), c.inOrder) << c.what;
  }
}

TEST(MemoryForBitmap, LetsAStreamedBitmapPassTheMemoryLeftWhereItsWindowFits) {
  const std::string png = Png(12000, 12000, 8, 2, 0);
  const std::string interlaced = Png(12000, 12000, 8, 2, 1);
  const std::uint64_t bitmap = std::uint64_t{12000} * 3 * 12000;
  const auto memory = [](const std::string& file, bool rowsAsDecoded, std::uint64_t left) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
    return MemoryForBitmap(FIF_PNG, ReadDeclaredSize(FIF_PNG, data, file.size()), data, file.size(),
                           left, rowsAsDecoded);
  };
  const std::uint64_t enough = StreamedResidentBytes(bitmap) + 1;
  ASSERT_LT(enough, bitmap);
  EXPECT_EQ(memory(png, true, enough), bitmap);
  EXPECT_EQ(memory(png, true, enough - 1), enough - 1) << "its window does not fit";
  EXPECT_EQ(memory(png, false, enough), enough) << "its rows are read whole";
  EXPECT_EQ(memory(interlaced, true, enough), enough) << "its rows come last, all at once";
  EXPECT_EQ(memory(png, true, 2 * bitmap), 2 * bitmap);
}

}  // namespace
