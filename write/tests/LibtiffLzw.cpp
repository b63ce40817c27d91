/*
 * Runs libtiff's LZW encoder over rows of 8-bit samples and hands back either the encoded strips
 * or their total length. Libtiff does its file access through callbacks on a MemoryFile, so
 * nothing touches the disk. Both encoding functions share one loop that opens the handle, sets the
 * tags, writes the strips in order and calls back after each; they differ in what the callback
 * takes and in whether the written bytes are kept. The MemoryFile has to outlive the TIFF handle,
 * which holds a plain pointer to it.
 */
#include "LibtiffLzw.h"

#include <algorithm>
#include <cstring>

#include <tiffio.h>

namespace {

// A growing file in memory, or one that only counts what is written to it.
struct MemoryFile {
  // When false, bytes stays empty while position and size still advance, so libtiff sees
  // consistent offsets.
  bool keep = true;
  std::vector<std::uint8_t> bytes;
  std::uint64_t position = 0;
  // The furthest end of any write, tracked apart from bytes.size() because that stays 0 when
  // nothing is kept.
  std::uint64_t size = 0;
};

tsize_t Read(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  // Clamping position first keeps the unsigned subtraction from wrapping after a seek past the
  // end; such a read returns 0.
  const std::uint64_t left =
      file->bytes.size() - std::min<std::uint64_t>(file->position, file->bytes.size());
  const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), left);
  if (count > 0) {
    std::memcpy(buffer, file->bytes.data() + file->position, count);
  }
  file->position += count;
  return static_cast<tsize_t>(count);
}

tsize_t Write(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  const std::uint64_t end = file->position + static_cast<std::uint64_t>(size);
  if (file->keep) {
    // Grows but never shrinks, so rewriting earlier bytes leaves the later ones alone; a gap left
    // by a seek is filled with zeros.
    if (end > file->bytes.size()) {
      file->bytes.resize(end);
    }
    std::memcpy(file->bytes.data() + file->position, buffer, static_cast<std::size_t>(size));
  }
  file->position = end;
  file->size = std::max(file->size, end);
  return size;
}

toff_t Seek(thandle_t handle, toff_t offset, int origin) {
  auto* file = static_cast<MemoryFile*>(handle);
  const std::uint64_t base = origin == SEEK_CUR   ? file->position
                             : origin == SEEK_END ? file->size
                                                  : 0;
  // The offset is unsigned, so a negative one arrives wrapped and the addition wraps it back: base
  // 100 plus 2^64 - 8 gives 92.
  file->position = base + offset;
  return file->position;
}

toff_t Size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }
int Close(thandle_t) { return 0; }
// Returning 0 tells libtiff that the file cannot be mapped, so it uses the read callback instead.
int Map(thandle_t, tdata_t*, toff_t*) { return 0; }
void Unmap(thandle_t, tdata_t, toff_t) {}

void SetTags(TIFF* tiff, std::uint32_t width, std::uint32_t height, std::uint16_t samples) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // Must follow the compression tag: the predictor tag belongs to the codec and is unknown to
  // libtiff until LZW is selected.
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
}

TIFF* Open(MemoryFile* file) {
  return TIFFClientOpen("oracle", "w", file, Read, Write, Seek, Close, Size, Map, Unmap);
}

// Encodes every strip into file; calls done(tiff, strip) after each. False if
// libtiff failed.
template <typename Done>
bool EncodeStrips(MemoryFile* file, const std::uint8_t* rows, std::uint32_t width,
                  std::uint32_t height, std::uint16_t samples, std::uint32_t rowsPerStrip,
                  Done done) {
  TIFF* tiff = Open(file);
  if (!tiff) {
    return false;
  }
  SetTags(tiff, width, height, samples);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  const std::size_t rowBytes = std::size_t{width} * samples;
  // Rounds up, so 9 rows at 4 per strip make 3 strips of 4, 4 and 1 rows. rowsPerStrip must not be
  // 0, and the sum must fit 32 bits.
  const std::uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
  bool ok = true;
  for (std::uint32_t s = 0; ok && s < strips; ++s) {
    const std::uint32_t first = s * rowsPerStrip;
    const std::uint32_t count = std::min(rowsPerStrip, height - first);
    // libtiff differences a copy: the rows stay as they are.
    ok = TIFFWriteEncodedStrip(tiff, s, const_cast<std::uint8_t*>(rows + first * rowBytes),
                               static_cast<tmsize_t>(count * rowBytes)) >= 0;
    // The strip has been written out by now, so done can ask for its offset and byte count.
    if (ok) {
      done(tiff, s);
    }
  }
  TIFFCleanup(tiff);  // no directory: only the strips are wanted
  return ok;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> LibtiffLzwStrips(const std::uint8_t* rows,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint16_t samples,
                                                        std::uint32_t rowsPerStrip) {
  MemoryFile file;
  std::vector<std::vector<std::uint8_t>> encoded;
  const bool ok = EncodeStrips(
      &file, rows, width, height, samples, rowsPerStrip, [&](TIFF* tiff, std::uint32_t s) {
        const auto offset = static_cast<std::ptrdiff_t>(TIFFGetStrileOffset(tiff, s));
        const auto bytes = static_cast<std::ptrdiff_t>(TIFFGetStrileByteCount(tiff, s));
        // Copied at once, since a later write may reallocate file.bytes.
        encoded.emplace_back(file.bytes.begin() + offset, file.bytes.begin() + offset + bytes);
      });
  // Strips encoded before a failure are dropped too. A height of 0 also gives an empty result,
  // without a failure.
  return ok ? encoded : std::vector<std::vector<std::uint8_t>>{};
}

std::uint64_t LibtiffLzwEncodedBytes(const std::uint8_t* rows, std::uint32_t width,
                                     std::uint32_t height, std::uint16_t samples,
                                     std::uint32_t rowsPerStrip) {
  MemoryFile file;
  file.keep = false;
  std::uint64_t total = 0;
  const bool ok =
      EncodeStrips(&file, rows, width, height, samples, rowsPerStrip,
                   [&](TIFF* tiff, std::uint32_t s) { total += TIFFGetStrileByteCount(tiff, s); });
  return ok ? total : 0;
}

std::uint32_t LibtiffDefaultRowsPerStrip(std::uint32_t width, std::uint16_t samples) {
  MemoryFile file;
  TIFF* tiff = Open(&file);
  if (!tiff) {
    return 0;
  }
  // The height of 1 is a placeholder: the default depends on the bytes in a row, not on the number
  // of rows.
  SetTags(tiff, width, 1, samples);
  // Libtiff reads UINT32_MAX as -1, and a request below 1 makes it choose its default.
  const std::uint32_t rows = TIFFDefaultStripSize(tiff, UINT32_MAX);
  TIFFCleanup(tiff);
  return rows;
}
