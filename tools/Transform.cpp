#include "Transform.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "AvailableMemory.h"
#include "BitmapLayout.h"
#include "BlockAverage.h"
#include "ConvertKind.h"
#include "CopyDecodedImage.h"
#include "DestinationSize.h"
#include "FillFromSourceRows.h"
#include "KernelChoice.h"
#include "LoadAnyImage.h"
#include "OwnedBitmap.h"
#include "ResizeAndSave.h"
#include "SaveAtomically.h"
#include "ScalePlan.h"
#include "ShownLevels.h"
#include "SourceGeometry.h"
#include "SourceRows.h"
#include "StartThreads.h"
#include "TurnUpright.h"
#include "UsableCpus.h"

namespace {

constexpr int kWritten = 0;
constexpr int kFailed = 1;

// Block averaging only pays below this ratio: above it the bilinear step
// alone reads every source pixel.
constexpr double kLeastUnsmoothedRatio = 0.5;

void PrintNoMemory(const char* path, unsigned width, unsigned height, unsigned bpp) {
  std::printf("File \"%s\" holds %u x %u pixels at %u bits: there is not enough memory for "
              "them.\n",
              path, width, height, bpp);
}

// Rows of a decoded image for the block averaging, from their producer.
ReadRows RowsOf(const DecodedImage& image) {
  SourceRows* rows = &image.rows();
  return [rows](std::uint32_t firstRow, std::uint32_t count, std::uint8_t* into) {
    std::vector<std::uint32_t> named(count);
    std::iota(named.begin(), named.end(), firstRow);
    return rows->Copy(named.data(), named.size(), into);
  };
}

// Whether a bitmap of that size fits the memory left, with room for what
// the run holds besides.
bool FitsMemory(unsigned width, unsigned height, unsigned bpp) {
  const std::uint64_t bytes = DeclaredBitmapBytes(width, height, bpp);
  return bytes < AvailableMemoryBytes();
}

// The ratio for size on a width x height picture, and its text as the
// resize's lines show it: the user's own for a ratio, else one that reads
// back as the same double.
bool ChooseRatio(const WantedSize& size, unsigned width, unsigned height, double* ratio,
                 std::string* text) {
  switch (size.kind) {
    case WantedSize::Kind::kRatio:
      *text = size.ratioText;
      return ReadRatio(size.ratioText.c_str(), ratio);
    case WantedSize::Kind::kWidth:
      *text = RatioText(RatioForSide(width, size.side));
      break;
    case WantedSize::Kind::kHeight:
      *text = RatioText(RatioForSide(height, size.side));
      break;
    case WantedSize::Kind::kFit:
      *text = RatioText(RatioToFit(width, height, size.box.width, size.box.height));
      break;
  }
  *ratio = std::strtod(text->c_str(), nullptr);
  return true;
}

// A band of destination rows is worth a thread from this many bytes on, as
// for the bands of testing/ScaleBitmap.cpp, which says why.
constexpr std::uint64_t kBandBytes = 1 << 19;

// Bands of destination rows filled from a plan, from the source's rows.
struct BandFill {
  FillFromSourceRows* fill;
  FIBITMAP* destination;
  unsigned bands;
  std::atomic<bool> failed{false};
};

void FillBand(BandFill* work, unsigned band) {
  const std::uint64_t height = FreeImage_GetHeight(work->destination);
  const auto first = static_cast<std::uint32_t>(height * band / work->bands);
  const auto end = static_cast<std::uint32_t>(height * (band + 1) / work->bands);
  std::uint8_t* rows = FreeImage_GetScanLine(work->destination, static_cast<int>(first));
  const std::ptrdiff_t pitch = FreeImage_GetPitch(work->destination);
  const bool filled = end == first || work->fill->Fill(first, end - first, rows, pitch);
  if (!filled) {
    work->failed = true;
  }
}

// The whole resized picture, for the library's writers: the bytes of the
// tool's resize (its plan, the grey ramp, the resolution), its rows filled
// in bands on the usable CPUs from the source's rows (a slice at a time).
// No bitmap when the memory cannot be had or the source's rows could not
// be read.
OwnedBitmap ResizedBitmap(const SourceGeometry& source, SourceRows& rows, unsigned newWidth,
                          unsigned newHeight) {
  const unsigned bpp = source.bpp;
  OwnedBitmap resized(FreeImage_Allocate(static_cast<int>(newWidth), static_cast<int>(newHeight),
                                         static_cast<int>(bpp)));
  const ScalePlanPtr plan =
      resized ? MakeScalePlan(source, newWidth, newHeight, ChosenKernelTarget()) : nullptr;
  if (!plan) {
    return nullptr;
  }
  if (bpp == 8) {
    const bool descending = source.minIsWhite;
    RGBQUAD* palette = FreeImage_GetPalette(resized.get());
    for (unsigned i = 0; i < 256; ++i) {
      const auto level = static_cast<BYTE>(descending ? 255 - i : i);
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = level;
    }
  }
  FreeImage_SetDotsPerMeterX(resized.get(), source.dotsPerMeterX);
  FreeImage_SetDotsPerMeterY(resized.get(), source.dotsPerMeterY);
  FillFromSourceRows fill(*plan, source, rows);
  const std::uint64_t bytes = DeclaredBitmapBytes(newWidth, newHeight, bpp);
  const unsigned bands = static_cast<unsigned>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>({UsableCpus(), bytes / kBandBytes, newHeight})));
  BandFill work{&fill, resized.get(), bands};
  // A band whose thread the system refuses runs on this thread.
  std::vector<std::thread> threads;
  const unsigned started = StartThreads(
      bands - 1, [&work](unsigned i) { FillBand(&work, i + 1); }, threads);
  for (unsigned band = 0; band < bands; ++band) {
    if (band == 0 || band > started) {
      FillBand(&work, band);
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return work.failed ? nullptr : std::move(resized);
}

// Writes the resize of the picture of that geometry to output in a format
// of the library's, its rows read from rows.
int SaveInLibraryFormat(const SourceGeometry& picture, SourceRows& rows, unsigned newWidth,
                        unsigned newHeight, const TransformOptions& options, const char* output) {
  OwnedBitmap resized;
  if (FitsMemory(newWidth, newHeight, picture.bpp)) {
    resized = ResizedBitmap(picture, rows, newWidth, newHeight);
  }
  if (rows.lost()) {
    rows.ReportLoss();
    return kFailed;
  }
  if (!resized) {
    std::printf("Cannot allocate a destination image of %u x %u pixels.\n", newWidth, newHeight);
    return kFailed;
  }
  ShowAsMinIsBlack(resized.get());
  const bool saved = SaveAtomically(output, [&](std::FILE* stream) {
    return WriteInLibraryFormat(resized.get(), options.format, options.quality, stream);
  });
  return saved ? kWritten : kFailed;
}

}  // namespace

std::optional<WantedSize> ReadWantedSize(const std::string& text) {
  const std::string::size_type equals = text.find('=');
  if (equals == std::string::npos) {
    return std::nullopt;
  }
  const std::string kind = text.substr(0, equals);
  const char* value = text.c_str() + equals + 1;
  WantedSize size;
  if (kind == "ratio") {
    size.kind = WantedSize::Kind::kRatio;
    size.ratioText = value;
    return size;
  }
  if (kind == "fit") {
    const std::optional<Box> box = ReadBox(value);
    if (!box) {
      return std::nullopt;
    }
    size.kind = WantedSize::Kind::kFit;
    size.box = *box;
    return size;
  }
  if (kind != "width" && kind != "height") {
    return std::nullopt;
  }
  const std::optional<unsigned> side = ReadSide(value);
  if (!side) {
    return std::nullopt;
  }
  size.kind = kind == "width" ? WantedSize::Kind::kWidth : WantedSize::Kind::kHeight;
  size.side = *side;
  return size;
}

namespace {

// What a transform does to a decoded picture, once its size is known.
struct Steps {
  bool convert = false;
  unsigned orientation = 0;  // 2 to 8 to turn it, else 0
  bool smooth = false;
  unsigned width = 0;  // the upright picture's
  unsigned height = 0;
  unsigned bpp = 0;  // after the conversion
  unsigned newWidth = 0;
  unsigned newHeight = 0;
};

// Writes the resize of the picture of that geometry to output, its rows
// read from rows.
int ResizeAndWrite(const SourceGeometry& picture, SourceRows& rows, const Steps& steps,
                   const TransformOptions& options, const char* output) {
  return options.format == OutputFormat::kTiff
             ? SaveResizedTiff(picture, rows, steps.newWidth, steps.newHeight, output)
             : SaveInLibraryFormat(picture, rows, steps.newWidth, steps.newHeight, options, output);
}

// The same for a picture of the tool's own.
int ResizeAndWrite(FIBITMAP* picture, const Steps& steps, const TransformOptions& options,
                   const char* output) {
  MemoryRows rows(FreeImage_GetBits(picture), FreeImage_GetPitch(picture),
                  FreeImage_GetHeight(picture));
  return ResizeAndWrite(GeometryOf(picture), rows, steps, options, output);
}

// One step on the whole picture: picture replaced by what make gives, a
// bitmap of width x height at bpp bits that must fit the memory left; false
// after the memory line otherwise.
template <typename Make>
bool Replace(OwnedBitmap* picture, unsigned width, unsigned height, unsigned bpp, const char* input,
             Make make) {
  OwnedBitmap made;
  if (FitsMemory(width, height, bpp)) {
    made = make(picture->get());
  }
  if (!made) {
    PrintNoMemory(input, width, height, bpp);
    return false;
  }
  *picture = std::move(made);
  return true;
}

// The picture converted, upright and block-averaged as steps say, copied out
// of the decoder first; nothing after the run's one line when a step fails.
OwnedBitmap PreparedPicture(DecodedImage decoded, const Steps& steps,
                            const TransformOptions& options, const char* input) {
  const PictureDescription& source = decoded.description();
  OwnedBitmap picture;
  if (FitsMemory(source.width, source.height, source.bpp)) {
    picture.reset(CopyDecodedImage(decoded));
  }
  if (!picture) {
    if (!decoded.rows().lost()) {
      PrintNoMemory(input, source.width, source.height, source.bpp);
    }
    return nullptr;
  }
  decoded = DecodedImage();
  const BlockSides sides =
      BlockSidesFor(steps.width, steps.height, steps.newWidth, steps.newHeight);
  const bool done =
      (!steps.convert ||
       Replace(&picture, steps.width, steps.height, steps.bpp, input,
               [&](FIBITMAP* p) { return ConvertKind(p, options.background); })) &&
      (steps.orientation == 0 ||
       Replace(&picture, steps.width, steps.height, steps.bpp, input,
               [&](FIBITMAP* p) { return TurnUpright(p, steps.orientation); })) &&
      (!steps.smooth || Replace(&picture, (steps.width + sides.width - 1) / sides.width,
                                (steps.height + sides.height - 1) / sides.height, steps.bpp, input,
                                [&](FIBITMAP* p) { return BlockAverage(p, sides, UsableCpus()); }));
  return done ? std::move(picture) : nullptr;
}

}  // namespace

int RunTransform(const TransformOptions& options, const WantedSize& size, const char* input,
                 const char* output) {
  // tavimo reads its ratio before the picture.
  double ratio = 0;
  if (size.kind == WantedSize::Kind::kRatio && !ReadRatio(size.ratioText.c_str(), &ratio)) {
    return kFailed;
  }
  // Conversion needs the kinds tavimo refuses, turning the orientation the
  // library read: both only the decoder asked for any kind gives.
  DecodedImage decoded = options.convert || options.autoRotate
                             ? LoadImageOfAnyKind(input)
                             : LoadAnyImage(input, 0, RowsArrival::kWhole);
  if (!decoded) {
    return kFailed;
  }
  const PictureDescription& source = decoded.description();
  Steps steps;
  steps.convert = options.convert && !IsPlainGreyOrColour(source);
  if (!steps.convert && !CanScale(decoded.geometry())) {
    std::printf("%s\n", "Unsupported color mode.");
    return kFailed;
  }
  const unsigned orientation = options.autoRotate ? decoded.orientation() : 0;
  steps.orientation = orientation >= 2 && orientation <= 8 ? orientation : 0;
  steps.bpp = steps.convert ? ConvertedBpp(source) : source.bpp;
  const bool turned = TurnsSides(steps.orientation);
  steps.width = turned ? source.height : source.width;
  steps.height = turned ? source.width : source.height;
  std::string ratioText;
  if (!ChooseRatio(size, steps.width, steps.height, &ratio, &ratioText) ||
      !ComputeDestinationSize(steps.width, steps.height, steps.bpp, ratio, ratioText.c_str(),
                              &steps.newWidth, &steps.newHeight) ||
      (options.format == OutputFormat::kTiff &&
       !FitsTiffFile(steps.width, steps.height, steps.bpp, steps.newWidth, steps.newHeight,
                     ratioText.c_str()))) {
    return kFailed;
  }
  const unsigned mostSide = MostSideOf(options.format);
  if (steps.newWidth > mostSide || steps.newHeight > mostSide) {
    std::printf("Ratio %s turns %u x %u pixels into %u x %u: more than the %u pixels a side that "
                "a %s file can hold.\n",
                ratioText.c_str(), steps.width, steps.height, steps.newWidth, steps.newHeight,
                mostSide, FormatName(options.format));
    return kFailed;
  }
  steps.smooth = options.smooth && ratio < kLeastUnsmoothedRatio;
  if (!steps.smooth && !steps.convert && steps.orientation == 0) {
    return ResizeAndWrite(decoded.geometry(), decoded.rows(), steps, options, output);
  }
  if (!steps.convert && steps.orientation == 0) {
    // Block averaging alone reads each row once: from the decoder, a window
    // at a time.
    const BlockSides sides =
        BlockSidesFor(steps.width, steps.height, steps.newWidth, steps.newHeight);
    OwnedBitmap averaged;
    if (FitsMemory((steps.width + sides.width - 1) / sides.width,
                   (steps.height + sides.height - 1) / sides.height, steps.bpp)) {
      averaged = BlockAverageRows(source, RowsOf(decoded), sides, UsableCpus());
    }
    if (!averaged) {
      if (decoded.rows().lost()) {
        decoded.rows().ReportLoss();
      } else {
        PrintNoMemory(input, steps.width, steps.height, steps.bpp);
      }
      return kFailed;
    }
    decoded = DecodedImage();
    return ResizeAndWrite(averaged.get(), steps, options, output);
  }
  // A conversion or turn reads the whole picture.
  const OwnedBitmap picture = PreparedPicture(std::move(decoded), steps, options, input);
  return picture ? ResizeAndWrite(picture.get(), steps, options, output) : kFailed;
}
