/*
 * Decodes one JPEG twice, with the row decoder into a plain buffer and with FreeImage from memory,
 * and keeps the first kind of difference as text. The header read comes first: if it declines,
 * FreeImage is not called. FreeImage's messages arrive through a callback and the global list
 * behind it, so only one comparison can run at a time. The checks go from messages to outcome,
 * bitmap attributes, stored bytes and at last the rows reported early. Their order matters, since
 * the byte comparison relies on pitch and height having matched.
 */
#include "JpegRowComparison.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <FreeImage.h>

#include "JpegRowDecoder.h"

namespace {

// One message of the library, with its text copied so that it can be compared after the load.
struct Report {
  FREE_IMAGE_FORMAT format;
  std::string text;
};

// The list of the comparison under way, null outside the library's call. FreeImage's message
// callback has no argument for a caller's own data, so Keep finds the list here.
std::vector<Report>* g_reports = nullptr;

void Keep(FREE_IMAGE_FORMAT format, const char* text) {
  if (g_reports != nullptr) {
    g_reports->push_back({format, text});
  }
}

// Brackets keep message boundaries and empty messages visible: "a" and "b" give "<a><b>", and no
// messages give an empty string.
std::string Describe(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) {
    all += "<" + text + ">";
  }
  return all;
}

std::string Mismatch(const char* what, unsigned long long library, unsigned long long ours) {
  return std::string(what) + ": library " + std::to_string(library) + ", decoder " +
         std::to_string(ours);
}

}  // namespace

JpegRowComparison CompareJpegRows(const std::vector<std::uint8_t>& file) {
  JpegRowComparison result;
  JpegRowLayout layout;
  if (!ReadJpegRowLayout(file.data(), file.size(), &layout)) {
    result.verdict = JpegRowVerdict::kDeclined;
    return result;
  }
  // Zeroed, because padding bytes are compared too, and widened first so that the product is
  // computed in size_t.
  std::vector<std::uint8_t> bits(std::size_t{layout.pitch} * layout.height, 0);
  std::vector<std::string> ours;
  // The rows each report calls final, as they were then: no later row may
  // change them.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> snapshots;
  std::string reportFault;
  // How many rows, counted from the top of the picture, have been reported final so far.
  std::uint32_t lastReport = 0;
  JpegRowsEnd end = DecodeJpegRows(
      file.data(), file.size(), layout, bits.data(),
      [&](std::uint32_t final) {
        // Each report must raise the count and stay within the height. One that does not is noted,
        // and no snapshot is taken for it.
        if (final <= lastReport || final > layout.height) {
          reportFault = "rows reported out of order: " + std::to_string(final) + " after " +
                        std::to_string(lastReport);
        }
        // Rows are stored bottom up. With height 48, a report of 16 after one of 8 covers stored
        // rows 32 to 39. A count above the height would wrap here, so the offsets are used only
        // after the check below.
        std::size_t from = std::size_t{layout.height - final} * layout.pitch;
        std::size_t to = std::size_t{layout.height - lastReport} * layout.pitch;
        if (final > lastReport && final <= layout.height) {
          snapshots.emplace_back(final,
                                 std::vector<std::uint8_t>(bits.begin() + from, bits.begin() + to));
          lastReport = final;
        }
      },
      [&](const char* text) { ours.emplace_back(text); });

  std::vector<Report> reports;
  g_reports = &reports;
  // The list is set before the callback, and the callback is removed before the list is cleared,
  // so each message of the load finds a list.
  FreeImage_SetOutputMessage(Keep);
  FIMEMORY* memory =
      FreeImage_OpenMemory(const_cast<BYTE*>(file.data()), static_cast<DWORD>(file.size()));
  FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_JPEG, memory, 0);
  // The loaded bitmap holds its own pixels, so the stream can go before they are compared.
  FreeImage_CloseMemory(memory);
  FreeImage_SetOutputMessage(nullptr);
  g_reports = nullptr;

  std::vector<std::string> library;
  for (const Report& report : reports) {
    // A message from another format is marked, so that it cannot pass for the JPEG loader's.
    library.push_back(report.format == FIF_JPEG ? report.text : "(not JPEG's) " + report.text);
  }
  result.libraryLoaded = bitmap != nullptr;
  std::string& difference = result.difference;
  // Text, number and order must all match, and this holds for failed loads too.
  if (library != ours) {
    difference = "reports: library " + Describe(library) + ", decoder " + Describe(ours);
  } else if (!reportFault.empty()) {
    difference = reportFault;
  } else if (end == JpegRowsEnd::kDeclined) {
    // Declining is allowed only at the header read, before a caller has committed to this decoder.
    difference = "the decoder declined after its header read took the file";
  } else if ((bitmap != nullptr) != (end == JpegRowsEnd::kDecoded)) {
    difference = bitmap != nullptr ? "the library gave a bitmap, the decoder failed"
                                   : "the library gave no bitmap, the decoder did";
  } else if (bitmap != nullptr) {
    if (FreeImage_GetWidth(bitmap) != layout.width) {
      difference = Mismatch("width", FreeImage_GetWidth(bitmap), layout.width);
    } else if (FreeImage_GetHeight(bitmap) != layout.height) {
      difference = Mismatch("height", FreeImage_GetHeight(bitmap), layout.height);
    } else if (FreeImage_GetBPP(bitmap) != layout.bitsPerPixel) {
      difference = Mismatch("bits a pixel", FreeImage_GetBPP(bitmap), layout.bitsPerPixel);
    } else if (FreeImage_GetPitch(bitmap) != layout.pitch) {
      difference = Mismatch("pitch", FreeImage_GetPitch(bitmap), layout.pitch);
    } else if (FreeImage_GetImageType(bitmap) != FIT_BITMAP) {
      difference = Mismatch("image type", FreeImage_GetImageType(bitmap), FIT_BITMAP);
    } else if (FreeImage_GetColorType(bitmap) != layout.colourType) {
      difference = Mismatch("colour type", FreeImage_GetColorType(bitmap), layout.colourType);
    } else if (FreeImage_GetDotsPerMeterX(bitmap) != layout.dotsPerMeterX) {
      difference = Mismatch("dots per metre across", FreeImage_GetDotsPerMeterX(bitmap),
                            layout.dotsPerMeterX);
    } else if (FreeImage_GetDotsPerMeterY(bitmap) != layout.dotsPerMeterY) {
      difference =
          Mismatch("dots per metre down", FreeImage_GetDotsPerMeterY(bitmap), layout.dotsPerMeterY);
    } else if (std::memcmp(FreeImage_GetBits(bitmap), bits.data(), bits.size()) != 0) {
      // Finds the first differing byte. With a pitch of 192, byte 400 is byte 16 of stored row 2,
      // counted from the bottom.
      for (std::size_t i = 0; i < bits.size(); ++i) {
        if (FreeImage_GetBits(bitmap)[i] != bits[i]) {
          difference = "stored row " + std::to_string(i / layout.pitch) + " differs at byte " +
                       std::to_string(i % layout.pitch);
          break;
        }
      }
    } else if (snapshots.empty() || snapshots.back().first != layout.height) {
      difference = "the last row was never reported final";
    } else {
      // Each snapshot starts at its own count's offset and holds just the rows new in that report,
      // so together they cover the picture once.
      for (const auto& snapshot : snapshots) {
        std::size_t from = std::size_t{layout.height - snapshot.first} * layout.pitch;
        if (std::memcmp(bits.data() + from, snapshot.second.data(), snapshot.second.size()) != 0) {
          difference =
              "rows reported final at " + std::to_string(snapshot.first) + " changed later";
          break;
        }
      }
      // 129 reports pass and 130 do not, whatever the height, so a decoder that reported every row
      // would fail on a picture of 130 rows.
      if (snapshots.size() > 129) {
        difference = "rows reported " + std::to_string(snapshots.size()) + " times";
      }
      // The bitmap a caller makes for the rows: FreeImage_Allocate's, zeroed,
      // of the same pitch, colour type and palette.
      FIBITMAP* made =
          FreeImage_Allocate(static_cast<int>(layout.width), static_cast<int>(layout.height),
                             static_cast<int>(layout.bitsPerPixel));
      if (difference.empty() && made == nullptr) {
        difference = "FreeImage_Allocate gave no bitmap";
      } else if (difference.empty()) {
        const BYTE* madeBits = FreeImage_GetBits(made);
        if (FreeImage_GetPitch(made) != layout.pitch ||
            (layout.bitsPerPixel == 8 && FreeImage_GetColorType(made) != layout.colourType)) {
          difference = "FreeImage_Allocate's bitmap has another pitch or colour type";
        } else if (std::any_of(madeBits, madeBits + bits.size(),
                               [](BYTE byte) { return byte != 0; })) {
          difference = "FreeImage_Allocate's bitmap is not zeroed";
        } else if (layout.bitsPerPixel == 8 &&
                   std::memcmp(FreeImage_GetPalette(made), FreeImage_GetPalette(bitmap),
                               256 * sizeof(RGBQUAD)) != 0) {
          difference = "FreeImage_Allocate's palette is not the loader's";
        }
      }
      if (made != nullptr) {
        FreeImage_Unload(made);
      }
      // A grey sample is stored as a palette index, so it equals its grey level only if entry i is
      // (i, i, i).
      if (difference.empty() && layout.bitsPerPixel == 8) {
        const RGBQUAD* palette = FreeImage_GetPalette(bitmap);
        for (unsigned i = 0; i < 256 && difference.empty(); ++i) {
          if (palette[i].rgbRed != i || palette[i].rgbGreen != i || palette[i].rgbBlue != i) {
            difference = "the library's palette is not a rising grey ramp at " + std::to_string(i);
          }
        }
      }
    }
  }
  if (bitmap != nullptr) {
    FreeImage_Unload(bitmap);
  }
  // No difference also covers a load that failed on both sides with the same messages;
  // libraryLoaded tells the two apart.
  result.verdict = difference.empty() ? JpegRowVerdict::kSame : JpegRowVerdict::kDiffers;
  return result;
}
