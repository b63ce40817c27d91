/*
 * Runs one resize with optional conversion, turning and smoothing, from the request's text to the
 * saved file. The final size is settled from the picture's upright sides and converted depth
 * before any pixels are copied. A TIFF that needs no extra step is then resized straight from the
 * decoded source. Otherwise the picture is copied out and passes through conversion, turning and
 * averaging in that order, each result replacing the one before it, and the last one is resized
 * and written.
 */
#include "Transform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AvailableMemory.h"
#include "BitmapLayout.h"
#include "BlockAverage.h"
#include "ConvertKind.h"
#include "CopyDecodedImage.h"
#include "DestinationSize.h"
#include "KernelChoice.h"
#include "LoadAnyImage.h"
#include "OwnedBitmap.h"
#include "ResizeAndSave.h"
#include "SaveAtomically.h"
#include "ScaleBitmap.h"
#include "ShownLevels.h"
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

// Whether a bitmap of that size fits the memory left, with room for what
// the run holds besides.
bool FitsMemory(unsigned width, unsigned height, unsigned bpp) {
  // The comparison is strict: a bitmap that would take all the memory left is refused.
  const std::uint64_t bytes = DeclaredBitmapBytes(width, height, bpp);
  return bytes < AvailableMemoryBytes();
}

// The ratio for size on a width x height picture, and its text as the
// resize's lines show it: the user's own for a ratio, else one that reads
// back as the same double.
bool ChooseRatio(const WantedSize& size, unsigned width, unsigned height, double* ratio,
                 std::string* text) {
  // A computed ratio is parsed back from its own text, so the number used is the one shown. For
  // width=800 on a picture 1600 wide, the text is 0.5 and so is the ratio. A ratio the user typed
  // keeps its spelling.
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

// Writes the resize of picture to output in a format of the library's.
int SaveInLibraryFormat(FIBITMAP* picture, unsigned newWidth, unsigned newHeight,
                        const TransformOptions& options, const char* output) {
  const unsigned bpp = FreeImage_GetBPP(picture);
  OwnedBitmap resized;
  if (FitsMemory(newWidth, newHeight, bpp)) {
    resized.reset(
        ScaleBitmap(picture, newWidth, newHeight, ChosenKernelTarget(),
                    BandsFor(DeclaredBitmapBytes(newWidth, newHeight, bpp), UsableCpus())));
  }
  // Reached with nothing both when the size check refused and when the scaling returned no bitmap,
  // so one line covers the two.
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

// Splits at the first equals sign, as in fit=640x480 or width=800. Returns nullopt without
// printing, so the caller has to report a malformed request.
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
    // Kept as typed and not checked here: RunTransform parses it and fails there if it is no
    // ratio.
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

int RunTransform(const TransformOptions& options, const WantedSize& size, const char* input,
                 const char* output) {
  // tavimo reads its ratio before the picture.
  double ratio = 0;
  // The other kinds need the picture's sides, so their ratio waits for ChooseRatio, which also
  // parses this one again.
  if (size.kind == WantedSize::Kind::kRatio && !ReadRatio(size.ratioText.c_str(), &ratio)) {
    return kFailed;
  }
  // Conversion needs the kinds tavimo refuses, turning the orientation the
  // library read: both only the decoder asked for any kind gives.
  DecodedImage decoded =
      options.convert || options.autoRotate ? LoadImageOfAnyKind(input) : LoadAnyImage(input, 0);
  if (!decoded) {
    return kFailed;
  }
  FIBITMAP* source = decoded.get();
  // Asking for conversion of a picture that is already plain grey or colour does nothing, which
  // leaves the direct TIFF path below open to it.
  const bool convert = options.convert && !IsPlainGreyOrColour(source);
  if (!convert && !CanScale(source)) {
    std::printf("%s\n", "Unsupported color mode.");
    return kFailed;
  }
  const unsigned orientation = options.autoRotate ? decoded.orientation() : 0;
  // Orientation 1 is already upright, and 0 stands here for turning not asked for; neither adds a
  // step.
  const bool turn = orientation >= 2 && orientation <= 8;
  const unsigned sourceBpp = FreeImage_GetBPP(source);
  const unsigned bpp = convert ? ConvertedBpp(source) : sourceBpp;
  // Sides are swapped now so that the size request applies to the picture as it will be seen. A
  // 4000 x 3000 source turned on its side counts as 3000 x 4000, and width=1500 then gives 1500 x
  // 2000.
  const bool turned = turn && TurnsSides(orientation);
  const unsigned width = turned ? FreeImage_GetHeight(source) : FreeImage_GetWidth(source);
  const unsigned height = turned ? FreeImage_GetWidth(source) : FreeImage_GetHeight(source);
  std::string ratioText;
  unsigned newWidth = 0;
  unsigned newHeight = 0;
  // The order matters: the ratio feeds the size, and the size feeds the TIFF limit, which the
  // other formats skip. Both checks use the depth after conversion, since that is what gets
  // written.
  if (!ChooseRatio(size, width, height, &ratio, &ratioText) ||
      !ComputeDestinationSize(width, height, bpp, ratio, ratioText.c_str(), &newWidth,
                              &newHeight) ||
      (options.format == OutputFormat::kTiff &&
       !FitsTiffFile(width, height, bpp, newWidth, newHeight, ratioText.c_str()))) {
    return kFailed;
  }
  // At a ratio of 0.25 the bilinear step reads two of every four source rows, so averaging first
  // lets the rest count. Exactly 0.5 is not smoothed.
  const bool smooth = options.smooth && ratio < kLeastUnsmoothedRatio;
  if (options.format == OutputFormat::kTiff && !smooth && !convert && !turn) {
    return SaveResizedTiff(source, newWidth, newHeight, output, decoded.rowsInDecoder());
  }
  // Everything else reads the whole picture: it is copied out of the decoder.
  OwnedBitmap picture;
  // The copy still has the source's own depth, as conversion comes later.
  if (FitsMemory(width, height, sourceBpp)) {
    picture.reset(CopyDecodedImage(decoded));
  }
  if (!picture) {
    // Rows lost by the decoder also leave no picture, and blaming memory for that would be wrong.
    if (!decoded.rowsInDecoder() || !decoded.rowsInDecoder()->lost()) {
      PrintNoMemory(input, width, height, sourceBpp);
    }
    return kFailed;
  }
  // Lets go of the decoded image before more bitmaps are made. The source pointer came from it and
  // must not be used from here on; picture takes its place.
  decoded = DecodedImage();
  if (convert) {
    OwnedBitmap converted;
    // The unconverted picture is still held while the new one is made, so there must be room for
    // both until the move below.
    if (FitsMemory(width, height, bpp)) {
      converted = ConvertKind(picture.get(), options.background);
    }
    if (!converted) {
      PrintNoMemory(input, width, height, bpp);
      return kFailed;
    }
    picture = std::move(converted);
  }
  if (turn) {
    OwnedBitmap upright;
    // Any conversion is done by now, so the converted depth and upright sides describe the result.
    if (FitsMemory(width, height, bpp)) {
      upright = TurnUpright(picture.get(), orientation);
    }
    if (!upright) {
      PrintNoMemory(input, width, height, bpp);
      return kFailed;
    }
    picture = std::move(upright);
  }
  if (smooth) {
    // The final size was fixed from the full picture, so averaging changes what the last resize
    // reads, not how large its result is.
    const BlockSides sides = BlockSidesFor(width, height, newWidth, newHeight);
    OwnedBitmap averaged = BlockAverage(picture.get(), sides, UsableCpus());
    if (!averaged) {
      PrintNoMemory(input, width, height, bpp);
      return kFailed;
    }
    picture = std::move(averaged);
  }
  if (options.format == OutputFormat::kTiff) {
    return SaveResizedTiff(picture.get(), newWidth, newHeight, output);
  }
  return SaveInLibraryFormat(picture.get(), newWidth, newHeight, options, output);
}
