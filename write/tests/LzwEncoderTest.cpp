// The LZW strip encoder against its oracle, libtiff itself: every strip of
// every image must be libtiff's bytes. The images are kept as the image
// library keeps a bitmap (bottom-up, rows padded to 4 bytes, colour stored
// B, G, R), and libtiff is given the same rows in the file's order.

#include "LzwEncoder.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LibtiffLzw.h"

namespace {

enum class Kind { Random, Flat, Gradient, Noisy, FlatThenRandom, Runs, Varying };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::Random:
      return "random";
    case Kind::Flat:
      return "flat";
    case Kind::Gradient:
      return "gradient";
    case Kind::Noisy:
      return "noisy";
    case Kind::FlatThenRandom:
      return "flat then random";
    case Kind::Runs:
      return "runs";
    case Kind::Varying:
      return "varying noise";
  }
  return "?";
}

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t samples = 1;
  std::size_t pitch = 0;
  std::vector<std::uint8_t> bitmap;  // bottom-up: the last row of the image first

  const std::uint8_t* TopRow() const { return bitmap.data() + (height - 1) * pitch; }
};

std::uint8_t Sample(Kind kind, std::uint32_t x, std::uint32_t y, std::uint32_t channel,
                    std::uint32_t width, std::mt19937& random) {
  switch (kind) {
    case Kind::Random:
      return static_cast<std::uint8_t>(random());
    case Kind::Flat:
      return static_cast<std::uint8_t>(40 + 70 * channel);
    case Kind::Gradient:
      return static_cast<std::uint8_t>(x * (channel + 1) / 7 + y);
    case Kind::Noisy:
      return static_cast<std::uint8_t>(128 + (x / 5 + y / 3) % 64 + random() % 7);
    case Kind::FlatThenRandom:  // the ratio falls in the random part: clears on the ratio
      return x < width / 2 ? 77 : static_cast<std::uint8_t>(random());
    case Kind::Runs:  // runs of random length and level
      return static_cast<std::uint8_t>(((x * 2654435761u) >> 26) + channel * 3 + (y & 1));
    case Kind::Varying:  // noise whose strength changes along the row: checks that pass and fail
      return static_cast<std::uint8_t>(100 + random() % (1 + (x / 1500 + y) % 5));
  }
  return 0;
}

Image MakeImage(Kind kind, std::uint32_t width, std::uint32_t height, std::uint32_t samples,
                std::uint32_t seed) {
  Image image;
  image.width = width;
  image.height = height;
  image.samples = samples;
  image.pitch = (std::size_t{width} * samples + 3) / 4 * 4;
  image.bitmap.assign(image.pitch * height, 0xee);  // the padding is never read
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* line = image.bitmap.data() + (height - 1 - y) * image.pitch;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t c = 0; c < samples; ++c) {
        // Stored B, G, R: sample c of the file's R, G, B goes at 2 - c.
        line[x * samples + (samples == 3 ? 2 - c : 0)] = Sample(kind, x, y, c, width, random);
      }
    }
  }
  return image;
}

// The rows as the file stores them: top-down, R, G, B.
std::vector<std::uint8_t> FileOrderRows(const Image& image) {
  const std::size_t rowBytes = std::size_t{image.width} * image.samples;
  std::vector<std::uint8_t> rows(rowBytes * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* line = image.TopRow() - std::ptrdiff_t(y * image.pitch);
    std::uint8_t* out = rows.data() + y * rowBytes;
    for (std::size_t i = 0; i < rowBytes; ++i) {
      out[i] = image.samples == 3 ? line[i - i % 3 + 2 - i % 3] : line[i];
    }
  }
  return rows;
}

std::vector<std::vector<std::uint8_t>> EncodeStrips(LzwStripEncoder& encoder, const Image& image,
                                                    std::uint32_t rowsPerStrip) {
  LzwRowLayout layout;
  layout.width = image.width;
  layout.samples = image.samples;
  layout.pitch = -static_cast<std::ptrdiff_t>(image.pitch);
  const std::uint32_t count = (image.height + rowsPerStrip - 1) / rowsPerStrip;
  const std::uint64_t stripBytes = std::uint64_t{rowsPerStrip} * image.width * image.samples;
  std::vector<std::vector<std::uint8_t>> out(count);
  std::vector<LzwStrip> strips(count);
  for (std::uint32_t s = 0; s < count; ++s) {
    // Filled, so that a byte the encoder forgot to write shows.
    out[s].assign(LzwEncodedBound(stripBytes), 0x5a);
    strips[s].top = image.TopRow() + layout.pitch * std::ptrdiff_t{s * rowsPerStrip};
    strips[s].rows = std::min(rowsPerStrip, image.height - s * rowsPerStrip);
    strips[s].out = out[s].data();
  }
  encoder.Encode(layout, strips.data(), strips.size());
  for (std::uint32_t s = 0; s < count; ++s) {
    EXPECT_LE(strips[s].encodedBytes, LzwEncodedBound(stripBytes) - 8);
    out[s].resize(strips[s].encodedBytes);
  }
  return out;
}

// What a code stream shows of the encoder's rules: clears other than the
// first (on a full table or on the ratio), and how the strip ends.
struct Events {
  unsigned fullTableClears = 0;
  unsigned ratioClears = 0;
  unsigned clearsBeforeEnd = 0;  // the last prefix filled the table
  unsigned widenedEnds = 0;      // the last prefix widened the end code
  void Add(const Events& other) {
    fullTableClears += other.fullTableClears;
    ratioClears += other.ratioClears;
    clearsBeforeEnd += other.clearsBeforeEnd;
    widenedEnds += other.widenedEnds;
  }
};

// Reads the codes back, following the encoder's widths: each code but a
// clear or the end code adds an entry; the width grows when the next entry
// would not fit it, except at 4094, where a clear code follows.
Events ReadEvents(const std::vector<std::uint8_t>& strip) {
  Events events;
  std::uint64_t bitPosition = 0;
  unsigned width = 9;
  unsigned nextCode = 258;
  unsigned previous = 257;
  unsigned previousWidth = 9;
  while (bitPosition + width <= strip.size() * 8) {
    unsigned code = 0;
    for (unsigned b = 0; b < width; ++b, ++bitPosition) {
      code = code << 1 | ((strip[bitPosition / 8] >> (7 - bitPosition % 8)) & 1);
    }
    if (code == 257) {
      // A clear can only come right before the end code after the last
      // prefix: anywhere else a prefix is pending after it.
      if (previous == 256) {
        ++events.clearsBeforeEnd;
      } else if (width > previousWidth) {
        ++events.widenedEnds;
      }
      return events;
    }
    if (code == 256 && previous != 257) {
      ++(nextCode == 4094 ? events.fullTableClears : events.ratioClears);
    }
    previous = code;
    previousWidth = width;
    if (code == 256) {
      width = 9;
      nextCode = 258;
      continue;
    }
    ++nextCode;
    if (nextCode != 4094 && nextCode > (1u << width) - 1) {
      ++width;
    }
  }
  ADD_FAILURE() << "no end code";
  return events;
}

struct Case {
  Kind kind;
  std::uint32_t width, height, samples, rowsPerStrip;  // 0: libtiff's default
};

TEST(LzwStripEncoder, EncodesEveryStripAsLibtiff) {
  std::vector<Case> cases;
  for (Kind kind : {Kind::Random, Kind::Flat, Kind::Gradient, Kind::Noisy, Kind::FlatThenRandom,
                    Kind::Runs, Kind::Varying}) {
    for (std::uint32_t samples : {1u, 3u}) {
      for (std::uint32_t width :
           {1u, 2u, 3u, 5u, 100u, 1001u, 2731u, 3334u, 4097u, 8191u, 20000u, 65537u}) {
        cases.push_back({kind, width, width > 4097 ? 3u : 9u, samples, 0});
      }
      // Strips of many rows, longer than a ratio check's gap.
      cases.push_back({kind, 3001, 40, samples, 13});
      cases.push_back({kind, 1, 70000, samples, 65000});
      // Narrow rows in five long strips: four lanes side by side on pieces of
      // a row (a few bytes) each, past ratio checks and full tables.
      cases.push_back({kind, 3, 50000, samples, 12000});
    }
  }
  LzwStripEncoder encoder;  // one for all: its tables carry over from call to call
  Events seen;
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Name(c.kind) << ", " << c.width << " x " << c.height << " x "
                                    << c.samples << ", " << c.rowsPerStrip << " rows a strip");
    const Image image = MakeImage(c.kind, c.width, c.height, c.samples, seed++);
    const std::uint32_t rowsPerStrip =
        c.rowsPerStrip != 0 ? c.rowsPerStrip : LibtiffDefaultRowsPerStrip(c.width, c.samples);
    const std::vector<std::uint8_t> rows = FileOrderRows(image);
    const auto expected = LibtiffLzwStrips(rows.data(), c.width, c.height,
                                           static_cast<std::uint16_t>(c.samples), rowsPerStrip);
    ASSERT_FALSE(expected.empty());
    const auto actual = EncodeStrips(encoder, image, rowsPerStrip);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t s = 0; s < actual.size(); ++s) {
      ASSERT_TRUE(actual[s] == expected[s]) << "strip " << s << ": " << actual[s].size()
                                            << " bytes, libtiff's " << expected[s].size();
      seen.Add(ReadEvents(expected[s]));
    }
  }
  // The images reach every rule of the encoder.
  EXPECT_GT(seen.fullTableClears, 0u);
  EXPECT_GT(seen.ratioClears, 0u);
}

// One-row strips of every length up to a few full tables: the last prefix
// lands on every entry count, among them the ones that widen the end code
// and that fill the table right before it.
TEST(LzwStripEncoder, EndsEveryStripAsLibtiff) {
  LzwStripEncoder encoder;
  Events seen;
  for (Kind kind : {Kind::Random, Kind::Noisy}) {
    for (std::uint32_t samples : {1u, 3u}) {
      for (std::uint32_t width = 1; width * samples <= 4700;
           width += kind == Kind::Random ? 1 : 5) {
        SCOPED_TRACE(testing::Message() << Name(kind) << ", " << width << " x " << samples);
        // The same seed throughout: each strip is the one before and a pixel
        // more, so the entry count at the end passes through every value.
        const Image image = MakeImage(kind, width, 1, samples, samples);
        const std::vector<std::uint8_t> rows = FileOrderRows(image);
        const auto expected =
            LibtiffLzwStrips(rows.data(), width, 1, static_cast<std::uint16_t>(samples), 1);
        const auto actual = EncodeStrips(encoder, image, 1);
        ASSERT_EQ(actual.size(), 1u);
        ASSERT_TRUE(actual[0] == expected[0]);
        seen.Add(ReadEvents(expected[0]));
      }
    }
  }
  EXPECT_GT(seen.widenedEnds, 0u);
  EXPECT_GT(seen.clearsBeforeEnd, 0u);
}

// A ratio check that finds the ratio exactly where it was clears the table,
// as one that finds it lower does. The encoder's input is the rows after
// differencing, so the row is the running sum of the bytes meant to reach
// it: 10,000 random bits, which set the ratio at the first check, then 1,050
// random bytes and zeros, with which the second check finds the same ratio.
TEST(LzwStripEncoder, ClearsWhenTheRatioHasNotGrown) {
  std::mt19937 random(1);
  std::vector<std::uint8_t> input;
  for (int i = 0; i < 10000; ++i) {
    input.push_back(static_cast<std::uint8_t>(random() & 1));
  }
  for (int i = 0; i < 1050; ++i) {
    input.push_back(static_cast<std::uint8_t>(random()));
  }
  input.resize(30000, 0);
  Image image;
  image.width = static_cast<std::uint32_t>(input.size());
  image.height = 1;
  image.pitch = input.size();
  std::uint8_t sum = 0;
  for (std::uint8_t byte : input) {
    image.bitmap.push_back(sum = static_cast<std::uint8_t>(sum + byte));
  }
  const auto expected = LibtiffLzwStrips(image.bitmap.data(), image.width, 1, 1, 1);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(ReadEvents(expected[0]).ratioClears, 1u);
  LzwStripEncoder encoder;
  EXPECT_TRUE(EncodeStrips(encoder, image, 1) == expected);
}

// The encoder runs up to four strips side by side, each in a lane of its
// own, and starts a lane's next strip as soon as it is done with one. Strips
// of 0 to 4 rows (so of different lengths, some empty), handed over in calls
// of 1 to 9 strips and all at once, must each be libtiff's however they fall
// into lanes and beside which others.
TEST(LzwStripEncoder, GivesLibtiffsStripsHoweverTheyAreHandedOver) {
  for (std::uint32_t samples : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << samples << " samples");
    const Image image = MakeImage(Kind::Varying, 3001, 60, samples, samples);
    const std::vector<std::uint8_t> rows = FileOrderRows(image);
    const std::size_t rowBytes = std::size_t{image.width} * samples;
    std::vector<std::uint32_t> firstRows;
    std::vector<std::uint32_t> stripRows;
    std::vector<std::vector<std::uint8_t>> expected;
    for (std::uint32_t y = 0; y < image.height; y += stripRows.back()) {
      firstRows.push_back(y);
      stripRows.push_back(std::min<std::uint32_t>(image.height - y, stripRows.size() * 7 % 5));
      const std::uint32_t count = stripRows.back();
      expected.push_back(count == 0
                             ? std::vector<std::uint8_t>{0x80, 0x80}
                             : LibtiffLzwStrips(rows.data() + y * rowBytes, image.width, count,
                                                static_cast<std::uint16_t>(samples), count)
                                   .at(0));
    }
    LzwRowLayout layout;
    layout.width = image.width;
    layout.samples = samples;
    layout.pitch = -static_cast<std::ptrdiff_t>(image.pitch);
    const std::size_t room = LzwEncodedBound(4 * rowBytes);
    const std::size_t count = stripRows.size();
    LzwStripEncoder encoder;  // one for all: its lanes carry over from call to call
    for (std::size_t perCall : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 1000u}) {
      SCOPED_TRACE(testing::Message() << perCall << " strips a call");
      std::vector<std::uint8_t> out(room * count, 0x5a);
      std::vector<LzwStrip> strips(count);
      for (std::size_t s = 0; s < count; ++s) {
        strips[s].top = image.TopRow() + layout.pitch * std::ptrdiff_t{firstRows[s]};
        strips[s].rows = stripRows[s];
        strips[s].out = out.data() + s * room;
      }
      for (std::size_t first = 0; first < count; first += perCall) {
        encoder.Encode(layout, strips.data() + first, std::min(perCall, count - first));
      }
      for (std::size_t s = 0; s < count; ++s) {
        const std::vector<std::uint8_t> actual(strips[s].out,
                                               strips[s].out + strips[s].encodedBytes);
        ASSERT_TRUE(actual == expected[s])
            << "strip " << s << " (" << stripRows[s] << " rows): " << actual.size()
            << " bytes, libtiff's " << expected[s].size();
      }
    }
  }
}

TEST(LzwStripEncoder, EncodesAnEmptyStripAsAnEndCode) {
  LzwStripEncoder encoder;
  std::uint8_t out[32] = {};
  LzwStrip strip;
  strip.top = out;
  strip.rows = 0;
  strip.out = out;
  LzwRowLayout layout;
  layout.width = 5;
  encoder.Encode(layout, &strip, 1);
  ASSERT_EQ(strip.encodedBytes, 2u);
  EXPECT_EQ(out[0], 0x80);  // 257 in 9 bits, then zeros
  EXPECT_EQ(out[1], 0x80);
}

}  // namespace
