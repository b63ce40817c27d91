#include "LzwEncoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

// -DTAVIMO_PLAIN_LANES builds on x86-64 the portable code every other target
// builds, with no assembly and no SSE, so that its tests run here too
// (scripts/test).
#if defined(__x86_64__) && !defined(TAVIMO_PLAIN_LANES)
#define TAVIMO_X86_64_PATHS 1
#include <immintrin.h>
#endif

// libtiff's LZW encoder (tif_lzw.c), as its code stream shows it: a clear
// code first and 9-bit codes; a string that is not in the table yet emits
// its longest known prefix and becomes the table's next entry; the codes
// grow a bit wider when the next entry would not fit the current width; the
// table is cleared when its next entry would be 4094, and at a check every
// 10,000 input bytes when the compression ratio has not grown since the
// last check. At the end of a strip the last prefix is emitted and counted
// as an entry before the end code, so that entry can widen the end code or
// put a clear code before it.
//
// Only which strings the table holds decides the codes, so the table here
// is built for the one chain of dependent work, from one byte's look-up to
// the next, that limits an LZW encoder (docs/writer.md has the design and
// its measurements).
//
// Terms used below:
// - lane: one strip being encoded, with a table and an input buffer of its
//   own; the lanes are stepped in turn so that their table loads overlap.
// - step: one input byte through one lane: a look-up and, when the string
//   is not in the table, its prefix's code emitted and the string added.
// - slot: a word of a lane's hash table holding one string, as
//   (last byte << 24) | (prefix code << 12) | code, or kEmpty.
// - record: the same word kept for each code in code order, after the
//   slots: it holds the code emitted as that entry was added, to be packed
//   into bits later, and finds the string's slot again at a clear.
// - piece: up to kPieceBytes of one row, differenced and reordered, in the
//   lane's input buffer where the steps read it.
// - limit: the next code at which the loop hands a lane back to C++ (the
//   codes widen, the table is full, or a ratio check is due).
// - block: the encoder's one allocation, holding the lanes' tables and
//   buffers and the constants the assembly loop reads.

namespace {

constexpr std::uint32_t kClearCode = 256;
constexpr std::uint32_t kEndCode = 257;
constexpr std::uint32_t kFirstCode = 258;
constexpr std::uint32_t kMinWidth = 9;
// libtiff clears a full table when its next entry would be this one.
constexpr std::uint32_t kFullAt = 4094;
// libtiff checks the compression ratio once this many more bytes are read.
constexpr std::int64_t kCheckGap = 10000;

// A string's home slot, where its look-up starts, is its prefix code plus
// its byte's scatter value (below kScatterLimit). A look-up passes fewer
// than kFullAt other strings, so the kFullAt slots after the home slots
// keep every look-up inside the table without wrapping round; they fill
// from the first on with no gap, so a clear stops at the first empty one.
constexpr std::uint32_t kScatterLimit = 1u << 14;
constexpr std::uint32_t kHomeSlots = kScatterLimit + kFullAt - 1;
constexpr std::uint32_t kSlots = kHomeSlots + kFullAt;
// No prefix code is above 4093, so a slot of all ones never holds a string.
constexpr std::uint32_t kEmpty = 0xffffffffu;
// A lane's table: its slots, then a record for each code.
constexpr std::uint32_t kTableWords = kSlots + kFullAt;

// Four lanes fill the assembly loop's registers and keep four loads in
// flight where one strip alone waits for each in turn.
constexpr unsigned kLanes = kLzwLanes;
// A multiple of both sample counts, so that a piece ends at a pixel's end.
constexpr std::uint32_t kPieceBytes = 6 * 1024;
// DifferenceRow's 16-byte stores reach this far past a piece.
constexpr std::uint32_t kPieceSpare = 16;
// Lanes stepped side by side read at one offset in their buffers, so a
// piece goes where its lane reads next, up to kPieceBytes + 1 bytes in,
// before the buffer starts again at its front.
constexpr std::uint32_t kBufferBytes = 2 * kPieceBytes + 64;
static_assert(kBufferBytes >= kPieceBytes + 1 + kPieceBytes + kPieceSpare,
              "a buffer holds a piece that starts as far in as one can");

// The block, in 32-bit words: the lanes' tables, their buffers, where each
// byte's home slots start in lane 0's table (a pointer each), each
// byte << 24, the lanes' limits and where the assembly loop ends; all in
// one allocation so that one register reaches them. The tables lie a
// little more than a multiple of 4 KiB apart so that the same slot of two
// lanes does not fall at the same place in a page.
constexpr std::uint32_t kTableStride = kTableWords + 2 + 16 * 3;
constexpr std::uint32_t kBuffersAt = kTableStride * kLanes;
constexpr std::uint32_t kScatterAt = kBuffersAt + kBufferBytes / 4 * kLanes;
constexpr std::uint32_t kByteKeysAt = kScatterAt + 256 * 2;
constexpr std::uint32_t kLimitsAt = kByteKeysAt + 256;
constexpr std::uint32_t kLoopEndAt = kLimitsAt + 10;  // 64 bits
constexpr std::uint32_t kBlockWords = kLimitsAt + 16;
static_assert(kLimitsAt + kLanes <= kLoopEndAt && kLoopEndAt + 2 <= kBlockWords,
              "the loop's end lies after the limits, inside the block");

#define TAVIMO_ALWAYS_INLINE inline __attribute__((always_inline))
#define TAVIMO_NOINLINE __attribute__((noinline))
#define TAVIMO_UNLIKELY(x) __builtin_expect(!!(x), 0)

// A byte's scatter value, added to the prefix code as the loop's load forms
// the address. Codes are handed out in order, so a byte's strings fill a
// run of home slots; most strings end in a difference near 0, and the
// byte's rank in the order 0, 1, -1, 2, -2, ... with its 14 bits reversed
// keeps those bytes' runs half, a quarter, an eighth of the range apart
// (docs/writer.md has what that saves).
static_assert(kScatterLimit == 1u << 14, "MakeScatter reverses 14 bits");
constexpr std::array<std::uint16_t, 256> MakeScatter() {
  std::array<std::uint16_t, 256> scatter{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    const std::uint32_t rank = byte < 128 ? 2 * byte : 2 * (256 - byte) - 1;
    std::uint32_t reversed = 0;
    for (std::uint32_t bit = 0; bit < 14; ++bit) {
      reversed |= ((rank >> bit) & 1) << (13 - bit);
    }
    scatter[byte] = static_cast<std::uint16_t>(reversed);
  }
  return scatter;
}
constexpr std::array<std::uint16_t, 256> kScatter = MakeScatter();

// The slot after `slot` holding key (byte << 24 | prefix << 12), or the
// empty one where that string goes: `slot` held another string.
TAVIMO_NOINLINE std::uint32_t Probe(const std::uint32_t* table, std::uint32_t slot,
                                    std::uint32_t key) {
  while (true) {
    ++slot;
    const std::uint32_t entry = table[slot];
    if (entry == kEmpty || (entry ^ key) < 4096) {
      return slot;
    }
  }
}

TAVIMO_ALWAYS_INLINE std::uint32_t* Records(std::uint32_t* table) { return table + kSlots; }

TAVIMO_ALWAYS_INLINE std::uint32_t HomeSlot(std::uint32_t entry) {
  return ((entry >> 12) & 0xfff) + kScatter[entry >> 24];
}

// Empties the slots of codes kFirstCode .. end - 1, each found again from its
// record as a look-up finds it, or all of them at once where that is fewer
// stores.
TAVIMO_NOINLINE void ClearTable(std::uint32_t* table, std::uint32_t end) {
  if (end - kFirstCode > kSlots / 64) {
    std::fill_n(table, kHomeSlots, kEmpty);
    for (std::uint32_t slot = kHomeSlots; slot < kSlots && table[slot] != kEmpty; ++slot) {
      table[slot] = kEmpty;
    }
    return;
  }
  const std::uint32_t* records = Records(table);
  for (std::uint32_t code = kFirstCode; code < end; ++code) {
    const std::uint32_t entry = records[code];
    std::uint32_t slot = HomeSlot(entry);
    while (table[slot] != entry) {
      ++slot;
    }
    table[slot] = kEmpty;
  }
}

std::uint32_t CodeLimit(std::uint32_t width) { return std::min(1u << width, kFullAt); }

}  // namespace

// What the loop keeps of a lane between calls: the two values that carry
// from step to step (in registers there), and where it reads and stops.
struct HotState {
  const std::uint8_t* in;  // the next input byte, in the lane's piece
  std::uint32_t prefix;    // the code of the string matched so far
  std::uint32_t nextCode;  // the next entry's code (libtiff's free_ent)
  // The next code at which to leave the loop: where the width grows or the
  // table is full, or the next one when a ratio check is due.
  std::uint32_t limit;
};

struct LzwStripEncoder::Lane {
  HotState hot{};
  const std::uint8_t* stop = nullptr;  // where in the piece the loop must stop next
  const std::uint8_t* end = nullptr;   // of the piece
  std::uint32_t* table = nullptr;      // in the encoder's block
  std::uint8_t* buffer = nullptr;      // kBufferBytes, in the encoder's block
  std::uint32_t packed = kFirstCode;   // the records before it are packed
  // The strip, and where in it the next piece starts.
  LzwStrip* strip = nullptr;
  std::uint32_t row = 0;
  std::uint32_t x = 0;
  // The packed output.
  std::uint8_t* out = nullptr;  // the first byte not yet final
  std::uint64_t bits = 0;       // pending bits, the last ones lowest
  std::uint32_t bitCount = 0;   // how many are pending (at most 7 between packs)
  std::uint32_t width = kMinWidth;
  // libtiff's counts, as positions in the strip's input (bytes) and output
  // (bits): incount = input position - inBase, outcount = output position -
  // outBase.
  std::int64_t bufferStart = 0;  // input position of buffer[0] (for the piece in it)
  std::int64_t inBase = 0;
  std::int64_t outBase = 0;
  std::int64_t checkpoint = 0;  // incount at which the next check is due
  std::int64_t ratio = 0;       // at the last check, (incount << 8) / outcount
  bool checkDue = false;        // at the next entry that neither fills nor widens
};

namespace {

using Lane = LzwStripEncoder::Lane;

// Codes go out most significant bit first, so the pending bits are stored
// as one 64-bit word byte-swapped, which only a little-endian host needs.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "StorePending and PackCodes byte-swap the pending bits for a little-endian host");

// Stores every pending byte (and the partial one, to be stored again). At
// most 63 bits may be pending.
TAVIMO_ALWAYS_INLINE void StorePending(Lane& lane) {
  const std::uint64_t aligned = (lane.bits << (63 - lane.bitCount)) << 1;
  const std::uint64_t stored = __builtin_bswap64(aligned);
  std::memcpy(lane.out, &stored, sizeof stored);
  lane.out += lane.bitCount >> 3;
  lane.bitCount &= 7;
}

void Put(Lane& lane, std::uint32_t code, std::uint32_t width) {
  lane.bits = (lane.bits << width) | code;
  lane.bitCount += width;
  StorePending(lane);
}

// Packs the codes emitted since the last pack, all of the lane's width.
void PackCodes(Lane& lane, std::uint32_t nextCode) {
  const std::uint32_t* record = Records(lane.table) + lane.packed;
  const std::uint32_t* const end = Records(lane.table) + nextCode;
  lane.packed = nextCode;
  const std::uint32_t width = lane.width;
  std::uint64_t bits = lane.bits;
  std::uint32_t bitCount = lane.bitCount;
  std::uint8_t* out = lane.out;
  // 7 pending bits and four codes of 12 fit in 64.
  for (; end - record >= 4; record += 4) {
    bits = (bits << width) | ((record[0] >> 12) & 0xfff);
    bits = (bits << width) | ((record[1] >> 12) & 0xfff);
    bits = (bits << width) | ((record[2] >> 12) & 0xfff);
    bits = (bits << width) | ((record[3] >> 12) & 0xfff);
    bitCount += 4 * width;
    const std::uint64_t stored = __builtin_bswap64((bits << (63 - bitCount)) << 1);
    std::memcpy(out, &stored, sizeof stored);
    out += bitCount >> 3;
    bitCount &= 7;
  }
  lane.bits = bits;
  lane.bitCount = bitCount;
  lane.out = out;
  for (; record < end; ++record) {
    Put(lane, (*record >> 12) & 0xfff, width);
  }
}

std::int64_t InputPosition(const Lane& lane, const std::uint8_t* in) {
  return lane.bufferStart + (in - lane.buffer);
}

// Valid once the codes are packed.
std::int64_t OutputPosition(const Lane& lane) {
  return (lane.out - lane.strip->out) * std::int64_t{8} + lane.bitCount;
}

// Empties the table and emits a clear code, as libtiff does on a full table
// and when the ratio check fails. A check that was due is no longer (the
// input count starts again from 0); the next one stays where it was.
// in: the byte after the last one read. Returns the next code.
std::uint32_t Restart(Lane& lane, const std::uint8_t* in, std::uint32_t nextCode) {
  ClearTable(lane.table, nextCode);
  lane.ratio = 0;
  lane.checkDue = false;
  lane.inBase = InputPosition(lane, in);
  lane.outBase = OutputPosition(lane);
  Put(lane, kClearCode, lane.width);
  lane.width = kMinWidth;
  lane.packed = kFirstCode;
  lane.hot.limit = CodeLimit(kMinWidth);
  return kFirstCode;
}

// After an entry was added at the limit: the table is full, the codes grow,
// or the ratio check that was due comes (only at an entry that does
// neither, as in libtiff). Returns the next code; sets the lane's limit.
TAVIMO_NOINLINE std::uint32_t AfterEntry(Lane& lane, const std::uint8_t* in,
                                         std::uint32_t nextCode) {
  PackCodes(lane, nextCode);
  if (nextCode >= CodeLimit(lane.width)) {
    if (nextCode == kFullAt) {
      return Restart(lane, in, nextCode);
    }
    ++lane.width;
    lane.hot.limit = lane.checkDue ? nextCode + 1 : CodeLimit(lane.width);
    return nextCode;
  }
  const std::int64_t incount = InputPosition(lane, in) - lane.inBase;
  const std::int64_t outcount = OutputPosition(lane) - lane.outBase;
  lane.checkpoint = incount + kCheckGap;
  lane.checkDue = false;
  // libtiff scales the ratio otherwise above 0x7fffff input bytes, where
  // incount << 8 could overflow 32 bits; a table never holds that much, as
  // the n-th code since a clear stands for at most n bytes.
  constexpr std::int64_t kCodesBeforeFull = kFullAt - kFirstCode;
  static_assert(kCodesBeforeFull * (kCodesBeforeFull + 1) / 2 + 1 <= 0x007fffff,
                "libtiff's rule for large counts never applies");
  const std::int64_t ratio = (incount << 8) / outcount;
  if (ratio <= lane.ratio) {
    return Restart(lane, in, nextCode);
  }
  lane.ratio = ratio;
  lane.hot.limit = CodeLimit(lane.width);
  return nextCode;
}

// A lane as the loop sees it. Only prefix and nextCode carry from step to
// step; the rest stays put between the loop's exits, and the compiler may
// keep it in memory.
struct LaneView {
  Lane* lane;
  const std::uint8_t* in;
  std::uint32_t* table;
  std::uint32_t limit;
  std::uint32_t prefix;
  std::uint32_t nextCode;
};

TAVIMO_ALWAYS_INLINE LaneView View(Lane& lane) {
  return {&lane, lane.hot.in, lane.table, lane.hot.limit, lane.hot.prefix, lane.hot.nextCode};
}

// Packs the lane's codes and gives it back its state, `steps` bytes on.
TAVIMO_ALWAYS_INLINE void Leave(const LaneView& v, std::size_t steps) {
  PackCodes(*v.lane, v.nextCode);
  v.lane->hot.in = v.in + steps;
  v.lane->hot.prefix = v.prefix;
  v.lane->hot.nextCode = v.nextCode;
}

// Given difference, the slot's entry xor the key (the code alone if the
// slot holds the string): if the string was not found, makes prefix its
// last byte, entry the string's new entry, and counts the new code; if it
// was, makes prefix the string's code and leaves entry as it is. Returns
// the slot's old entry if the string was not found, kEmpty if it was: the
// slot held another string unless that is kEmpty. On x86-64 the selects
// are written in assembly because compilers turn them back into a branch,
// which goes either way at random.
TAVIMO_ALWAYS_INLINE std::uint32_t KeepWhatApplies(std::uint32_t difference, std::uint32_t byte,
                                                   std::uint32_t newEntry, std::uint32_t& prefix,
                                                   std::uint32_t& entry, std::uint32_t& nextCode) {
#if TAVIMO_X86_64_PATHS
  std::uint32_t other = entry;
  prefix = difference;
  // clang-format off
  asm("cmp $0x1000, %[difference]\n\t"  // carry: found
      "cmovae %[byte], %[prefix]\n\t"
      "cmovae %[newEntry], %[entry]\n\t"
      "cmovb %[empty], %[other]\n\t"
      "sbb $-1, %[nextCode]"              // + 1 unless found
      : [prefix] "+&r"(prefix), [entry] "+&r"(entry), [nextCode] "+&r"(nextCode),
        [other] "+&r"(other)
      : [difference] "r"(difference), [byte] "r"(byte), [newEntry] "r"(newEntry),
        [empty] "r"(kEmpty)
      : "cc");
  // clang-format on
  return other;
#else
  const std::uint32_t missed = 0u - static_cast<std::uint32_t>(difference >= 4096);
  const std::uint32_t other = entry | ~missed;
  prefix = difference ^ ((difference ^ byte) & missed);
  entry ^= (entry ^ newEntry) & missed;
  nextCode -= missed;
  return other;
#endif
}

// One byte, the i-th of this run.
TAVIMO_ALWAYS_INLINE void Step(LaneView& v, std::size_t i) {
  const std::uint32_t byte = v.in[i];
  const std::uint32_t key = (byte << 24) | (v.prefix << 12);
  std::uint32_t slot = v.prefix + kScatter[byte];
  std::uint32_t entry = v.table[slot];
  // Found: the string goes on. Not found: emit its prefix, add the string
  // to the table, and start again from its last byte. Both are done and the
  // one that applies kept: a slot written with what it holds, or a record
  // written for a code not yet taken, changes nothing.
  const std::uint32_t newEntry = key | v.nextCode;
  Records(v.table)[v.nextCode] = newEntry;
  const std::uint32_t other =
      KeepWhatApplies(entry ^ key, byte, newEntry, v.prefix, entry, v.nextCode);
  if (TAVIMO_UNLIKELY(other != kEmpty)) {
    // Another string in the slot: this one may be further on. Undo the miss
    // taken for it and look again.
    v.prefix = (key >> 12) & 0xfff;
    --v.nextCode;
    slot = Probe(v.table, slot, key);
    entry = v.table[slot];
    if ((entry ^ key) < 4096) {
      v.prefix = entry & 0xfff;
    } else {
      entry = newEntry;
      v.prefix = byte;
      ++v.nextCode;
    }
  }
  v.table[slot] = entry;
  if (TAVIMO_UNLIKELY(v.nextCode >= v.limit)) {
    v.nextCode = AfterEntry(*v.lane, v.in + i + 1, v.nextCode);
    v.limit = v.lane->hot.limit;
  }
}

template <unsigned L, std::size_t... I>
TAVIMO_ALWAYS_INLINE void RunLanes(Lane* const* active, std::size_t steps,
                                   std::index_sequence<I...>) {
  LaneView v[L] = {View(*active[I])...};
  for (std::size_t i = 0; i < steps; ++i) {
    (Step(v[I], i), ...);
  }
  (Leave(v[I], steps), ...);
}

// Runs `steps` steps on each of L lanes, in turn.
template <unsigned L>
TAVIMO_NOINLINE void Run(Lane* const* active, std::size_t steps) {
  RunLanes<L>(active, steps, std::make_index_sequence<L>());
}

#if TAVIMO_X86_64_PATHS
// GCC takes at most 30 operands in an asm statement and StepFour's uses all
// of them, so the lanes' limits and the loop's end are reached as offsets
// from the byte keys.
#define TAVIMO_LIMITS "%c[byteKeys]+1024"
static_assert(kLimitsAt * 4 == kByteKeysAt * 4 + 1024, "TAVIMO_LIMITS is where the limits are");
#define TAVIMO_LOOP_END "%c[byteKeys]+1064"
static_assert(kLoopEndAt * 4 == kByteKeysAt * 4 + 1064, "TAVIMO_LOOP_END is where the end is");

// One step of lane l, as Step does it, on registers: the lane's prefix pN
// and next code nN; b, slot, entry and key as scratch. The load forms the
// slot's address itself: where the byte's slots start (loaded from the
// block, in lane 0's table) plus four times the prefix, so that no
// arithmetic waits for the prefix between one look-up and the next. If the
// slot held another string, looks further on at 4l (out of the loop) and
// comes back to 6l; leaves for 3l if the new code reached the lane's limit
// (after the step).
// clang-format off
#define TAVIMO_LANE_STEP(l, pN, nN)                                              \
  "movzbl %c[buffers]+" #l "*%c[bufferBytes](%[base],%[i]), %k[b]\n\t"           \
  "mov %c[scatter](%[base],%q[b],8), %q[slot]\n\t"                               \
  "mov " #l "*%c[tableBytes](%q[slot],%q[" pN "],4), %k[entry]\n\t"             \
  "lea " #l "*%c[tableBytes](%q[slot],%q[" pN "],4), %q[slot]\n\t"              \
  "mov %k[" pN "], %k[key]\n\t"                                                  \
  "shl $12, %k[key]\n\t"                                                         \
  "or %c[byteKeys](%[base],%q[b],4), %k[key]\n\t"                                \
  "mov %k[key], %k[" pN "]\n\t"                                                  \
  "xor %k[entry], %k[" pN "]\n\t"                 /* the difference */           \
  "add %k[" nN "], %k[key]\n\t"                   /* the new entry */            \
  "mov %k[key], %c[records]+" #l "*%c[tableBytes](%[base],%q[" nN "],4)\n\t"     \
  "cmp $0x1000, %k[" pN "]\n\t"                   /* carry: found */             \
  "cmovae %k[b], %k[" pN "]\n\t"                                                 \
  "cmovb %k[entry], %k[key]\n\t"                  /* what the slot holds next */ \
  "sbb %k[b], %k[b]\n\t"                          /* all ones if found */        \
  "sbb $-1, %k[" nN "]\n\t"                                                      \
  "or %k[entry], %k[b]\n\t"                      /* else the slot's entry */    \
  "cmp $-1, %k[b]\n\t"                                                           \
  "jne 4" #l "f\n\t"                                                             \
  "mov %k[key], (%q[slot])\n\t"                                                  \
  ".if %c[check]\n\t"                                                            \
  "cmp " TAVIMO_LIMITS "+4*" #l "(%[base]), %k[" nN "]\n\t"                      \
  "jae 3" #l "f\n\t"                                                             \
  ".endif\n\t"                                                                   \
  "6" #l ":\n\t"

// Out of the loop: the slot held another string, and the step was taken as
// a miss (prefix the byte, the code counted, key the new entry). Looks in
// the next slots for the string (b: its key) until it or an empty slot
// comes; then it either was found after all, or goes in the empty slot.
// And the exit for the limit.
#define TAVIMO_LANE_EXITS(l, pN, nN)                                           \
  "4" #l ":\n\t"                                                               \
  "mov %k[key], %k[b]\n\t"                                                     \
  "and $0xfffff000, %k[b]\n\t"                                                 \
  "5" #l ":\n\t"                                                               \
  "add $4, %q[slot]\n\t"                                                       \
  "mov (%q[slot]), %k[entry]\n\t"                                              \
  "cmp $-1, %k[entry]\n\t"                                                     \
  "je 7" #l "f\n\t"                                                            \
  "xor %k[b], %k[entry]\n\t"                                                   \
  "cmp $0x1000, %k[entry]\n\t"                                                 \
  "jae 5" #l "b\n\t"                                                           \
  "mov %k[entry], %k[" pN "]\n\t"                 /* found: its code */        \
  "sub $1, %k[" nN "]\n\t"                                                     \
  "jmp 6" #l "b\n\t"                                                           \
  "7" #l ":\n\t"                                                               \
  "mov %k[key], (%q[slot])\n\t"                                                \
  ".if %c[check]\n\t"                                                          \
  "cmp " TAVIMO_LIMITS "+4*" #l "(%[base]), %k[" nN "]\n\t"                    \
  "jb 6" #l "b\n\t"                                                            \
  ".else\n\t"                                                                  \
  "jmp 6" #l "b\n\t"                                                           \
  ".endif\n\t"                                                                 \
  "3" #l ":\n\t"                                                               \
  "mov $" #l ", %k[entry]\n\t"                                                 \
  "jmp 9f\n\t"
// clang-format on

// Steps the four lanes side by side from offset i of their buffers to end
// (at least one step), or until a lane's new code reaches its limit: returns
// that lane (its step done, the next lanes' not), or 4 at the end; i is the
// step where it left.
template <bool kCheckLimits>
std::uint32_t StepFour(std::uint32_t* block, std::size_t& i, std::size_t end,
                       std::uint64_t (&prefix)[4], std::uint64_t (&nextCode)[4]) {
  std::uint64_t p0 = prefix[0], p1 = prefix[1], p2 = prefix[2], p3 = prefix[3];
  std::uint64_t n0 = nextCode[0], n1 = nextCode[1], n2 = nextCode[2], n3 = nextCode[3];
  std::uint64_t b, slot, entry, key;
  std::size_t at = i;
  // The loop's end is read from the block: its values take every register
  // a build that keeps a frame pointer has.
  std::memcpy(block + kLoopEndAt, &end, sizeof end);
  // clang-format off
  asm volatile(
      ".p2align 4\n\t"
      "1:\n\t"
      TAVIMO_LANE_STEP(0, "p0", "n0")
      TAVIMO_LANE_STEP(1, "p1", "n1")
      TAVIMO_LANE_STEP(2, "p2", "n2")
      TAVIMO_LANE_STEP(3, "p3", "n3")
      "add $1, %[i]\n\t"
      "cmp " TAVIMO_LOOP_END "(%[base]), %[i]\n\t"
      "jb 1b\n\t"
      "mov $4, %k[entry]\n\t"
      "jmp 9f\n\t"
      TAVIMO_LANE_EXITS(0, "p0", "n0")
      TAVIMO_LANE_EXITS(1, "p1", "n1")
      TAVIMO_LANE_EXITS(2, "p2", "n2")
      TAVIMO_LANE_EXITS(3, "p3", "n3")
      "9:\n\t"
      : [i] "+r"(at), [p0] "+r"(p0), [p1] "+r"(p1), [p2] "+r"(p2), [p3] "+r"(p3),
        [n0] "+r"(n0), [n1] "+r"(n1), [n2] "+r"(n2), [n3] "+r"(n3), [b] "=&r"(b),
        [slot] "=&r"(slot), [entry] "=&r"(entry), [key] "=&r"(key)
      : [base] "r"(block),
        [buffers] "i"(kBuffersAt * 4), [bufferBytes] "i"(kBufferBytes),
        [scatter] "i"(kScatterAt * 4), [byteKeys] "i"(kByteKeysAt * 4),
        [tableBytes] "i"(kTableStride * 4), [records] "i"(kSlots * 4),
        [check] "i"(kCheckLimits ? 1 : 0)
      : "cc", "memory");
  // clang-format on
  i = at;
  prefix[0] = p0, prefix[1] = p1, prefix[2] = p2, prefix[3] = p3;
  nextCode[0] = n0, nextCode[1] = n1, nextCode[2] = n2, nextCode[3] = n3;
  return static_cast<std::uint32_t>(entry);
}
#endif

// The loop looks at the lanes' limits only where one may come within this
// many steps, and then for so many steps at most.
constexpr std::uint32_t kUncheckedAtLeast = 32;
constexpr std::size_t kCheckedSteps = 64;

// Runs `steps` steps on all kLanes lanes, side by side, each from offset
// cursor of its buffer.
void RunAll(Lane* lanes, std::uint32_t* block, std::uint32_t cursor, std::size_t steps) {
#if TAVIMO_X86_64_PATHS
  if constexpr (kLanes == 4) {
    std::uint64_t prefix[4];
    std::uint64_t nextCode[4];
    for (unsigned l = 0; l < 4; ++l) {
      prefix[l] = lanes[l].hot.prefix;
      nextCode[l] = lanes[l].hot.nextCode;
      block[kLimitsAt + l] = lanes[l].hot.limit;
    }
    // A lane's step in C++, at offset i.
    auto stepHere = [&](unsigned l, std::size_t i) {
      LaneView v{&lanes[l],
                 lanes[l].buffer,
                 lanes[l].table,
                 block[kLimitsAt + l],
                 static_cast<std::uint32_t>(prefix[l]),
                 static_cast<std::uint32_t>(nextCode[l])};
      Step(v, i);
      prefix[l] = v.prefix;
      nextCode[l] = v.nextCode;
      block[kLimitsAt + l] = v.limit;
    };
    const std::size_t end = cursor + steps;
    std::size_t i = cursor;
    while (i < end) {
      // A step adds one code at most, so no lane reaches its limit before the
      // fewest codes any lane has left below its limit, and the loop takes
      // one step fewer than that without looking.
      std::uint32_t codesLeft = UINT32_MAX;
      for (unsigned l = 0; l < 4; ++l) {
        codesLeft =
            std::min(codesLeft, block[kLimitsAt + l] - static_cast<std::uint32_t>(nextCode[l]));
      }
      if (codesLeft > kUncheckedAtLeast) {
        StepFour<false>(block, i, std::min<std::size_t>(end, i + codesLeft - 1), prefix, nextCode);
        continue;
      }
      const std::uint32_t left =
          StepFour<true>(block, i, std::min<std::size_t>(end, i + kCheckedSteps), prefix, nextCode);
      if (left == 4) {
        continue;
      }
      Lane& lane = lanes[left];
      nextCode[left] =
          AfterEntry(lane, lane.buffer + i + 1, static_cast<std::uint32_t>(nextCode[left]));
      block[kLimitsAt + left] = lane.hot.limit;
      for (unsigned l = left + 1; l < 4; ++l) {
        stepHere(l, i);
      }
      ++i;
    }
    for (unsigned l = 0; l < 4; ++l) {
      Lane& lane = lanes[l];
      lane.hot.prefix = static_cast<std::uint32_t>(prefix[l]);
      lane.hot.nextCode = static_cast<std::uint32_t>(nextCode[l]);
      lane.hot.in = lane.buffer + end;
      PackCodes(lane, lane.hot.nextCode);
    }
    return;
  }
#endif
  (void)block;
  (void)cursor;
  Lane* active[kLanes];
  for (unsigned l = 0; l < kLanes; ++l) {
    active[l] = &lanes[l];
  }
  Run<kLanes>(active, steps);
}

// Moves what is left of the lane's piece to the front of its buffer.
void MoveToFront(Lane& lane) {
  std::uint8_t* const in = lane.buffer + (lane.hot.in - lane.buffer);
  const std::ptrdiff_t shift = in - (lane.buffer + 1);
  std::memmove(lane.buffer + 1, in, static_cast<std::size_t>(lane.end - in));
  lane.hot.in -= shift;
  lane.end -= shift;
  lane.stop -= shift;
  lane.bufferStart += shift;
}

#if TAVIMO_X86_64_PATHS
// Colour pixels from..end - 1 (from at least 1), five at a time while a
// 16-byte load stays in the row: a byte subtraction of the row from itself
// three bytes on, and a shuffle from B, G, R to R, G, B. Returns where it
// stopped. Writes up to 15 bytes past what it makes (kPieceSpare).
__attribute__((target("ssse3"))) std::uint32_t DifferenceColourSsse3(const std::uint8_t* line,
                                                                     std::uint32_t from,
                                                                     std::uint32_t end,
                                                                     std::uint32_t width,
                                                                     std::uint8_t* out) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  std::uint32_t x = from;
  for (; x + 5 <= end && x + 6 <= width; x += 5, out += 15) {
    const std::uint8_t* pixel = line + 3 * std::size_t{x};
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel - 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(_mm_sub_epi8(here, before), order));
  }
  return x;
}

const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");
#endif

// Differences pixels x .. x + count - 1 of a row of width pixels into out,
// in R, G, B order for colour: each sample less the same sample of the pixel
// before it.
void DifferenceRow(const std::uint8_t* line, std::uint32_t samples, std::uint32_t width,
                   std::uint32_t x, std::uint32_t count, std::uint8_t* out) {
  if (samples == 1) {
    std::uint32_t i = 0;
    if (x == 0) {
      out[0] = line[0];
      i = 1;
    }
#if TAVIMO_X86_64_PATHS
    for (; i + 16 <= count; i += 16) {
      const std::uint8_t* pixel = line + x + i;
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel - 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(here, before));
    }
#endif
    for (; i < count; ++i) {
      out[i] = static_cast<std::uint8_t>(line[x + i] - line[x + i - 1]);
    }
    return;
  }
  std::uint32_t i = 0;
  if (x == 0) {
    out[0] = line[2];
    out[1] = line[1];
    out[2] = line[0];
    i = 1;
  }
#if TAVIMO_X86_64_PATHS
  if (kHaveSsse3) {
    i = DifferenceColourSsse3(line, x + i, x + count, width, out + 3 * i) - x;
  }
#else
  (void)width;
#endif
  for (; i < count; ++i) {
    const std::uint8_t* pixel = line + 3 * std::size_t{x + i};
    out[3 * i] = static_cast<std::uint8_t>(pixel[2] - pixel[-1]);
    out[3 * i + 1] = static_cast<std::uint8_t>(pixel[1] - pixel[-2]);
    out[3 * i + 2] = static_cast<std::uint8_t>(pixel[0] - pixel[-3]);
  }
}

// Differences the strip's next piece into the lane's buffer at `at` (the
// lane's next byte, or the one before it at the start of a strip, at least
// 1 and at most kPieceBytes + 1 into the buffer), whose input position is
// `position`; false at the end of the strip.
bool NextPiece(Lane& lane, const LzwRowLayout& layout, std::uint8_t* at, std::int64_t position) {
  if (lane.x == layout.width) {
    lane.x = 0;
    ++lane.row;
  }
  if (lane.row >= lane.strip->rows || layout.width == 0) {
    return false;
  }
  const std::uint8_t* line = lane.strip->top + std::ptrdiff_t{lane.row} * layout.pitch;
  const std::uint32_t count = std::min(layout.width - lane.x, kPieceBytes / layout.samples);
  DifferenceRow(line, layout.samples, layout.width, lane.x, count, at);
  lane.x += count;
  lane.bufferStart = position - (at - lane.buffer);
  lane.hot.in = at;
  lane.end = at + count * layout.samples;
  return true;
}

// Where a lane's next piece goes when it reads alone: where it is, unless
// that is too far on.
std::uint8_t* NextPieceAt(Lane& lane) {
  std::uint8_t* const at = lane.buffer + (lane.hot.in - lane.buffer);
  return at - lane.buffer > std::ptrdiff_t{kPieceBytes} ? lane.buffer + 1 : at;
}

// Where the loop must stop: at the end of the piece, or where the ratio
// check falls due with the next byte (libtiff checks once it has counted
// the byte that reaches the checkpoint).
void SetStop(Lane& lane) {
  lane.stop = lane.end;
  if (!lane.checkDue) {
    const std::int64_t offset = lane.inBase + lane.checkpoint - 1 - lane.bufferStart;
    if (offset < lane.end - lane.buffer) {
      lane.stop = lane.buffer + offset;
    }
  }
}

// Once the loop has stopped where the check falls due, makes the next entry
// leave the loop for it.
void MarkCheckDue(Lane& lane) {
  // (A clear in the loop may have moved the check on since the stop was set.)
  if (!lane.checkDue && InputPosition(lane, lane.hot.in) == lane.inBase + lane.checkpoint - 1) {
    lane.checkDue = true;
    lane.hot.limit = std::min(lane.hot.limit, lane.hot.nextCode + 1);
  }
}

// Emits the last prefix and the end code, as libtiff 4.5 does: the prefix
// counts as an entry first, which can widen the end code or, on a full
// table, put a clear code before it.
void FinishStrip(Lane& lane) {
  const HotState& r = lane.hot;
  std::uint32_t width = lane.width;
  Put(lane, r.prefix, width);
  const std::uint32_t entries = r.nextCode + 1;
  if (entries == kFullAt) {
    Put(lane, kClearCode, width);
    width = kMinWidth;
  } else if (entries >= (1u << width)) {
    ++width;
  }
  Put(lane, kEndCode, width);
  lane.strip->encodedBytes =
      static_cast<std::size_t>(lane.out - lane.strip->out) + (lane.bitCount > 0 ? 1 : 0);
}

// Starts encoding strip in lane, its first byte at `at` (so that it reads
// the next at at + 1); false if the strip is empty, and so already encoded
// (an end code alone).
bool StartStrip(Lane& lane, const LzwRowLayout& layout, LzwStrip* strip, std::uint8_t* at) {
  HotState& r = lane.hot;
  ClearTable(lane.table, r.nextCode);
  lane.strip = strip;
  lane.row = 0;
  lane.x = 0;
  lane.out = strip->out;
  lane.bits = 0;
  lane.bitCount = 0;
  lane.width = kMinWidth;
  lane.inBase = 0;
  lane.outBase = 0;
  lane.checkpoint = kCheckGap;
  lane.ratio = 0;
  lane.checkDue = false;
  lane.packed = kFirstCode;
  r.nextCode = kFirstCode;
  r.limit = CodeLimit(kMinWidth);
  if (!NextPiece(lane, layout, at, 0)) {
    Put(lane, kEndCode, kMinWidth);
    strip->encodedBytes = static_cast<std::size_t>(lane.out - strip->out) + 1;
    return false;
  }
  Put(lane, kClearCode, kMinWidth);
  r.prefix = *r.in++;
  SetStop(lane);
  return true;
}

}  // namespace

std::uint64_t LzwEncodedBound(std::uint64_t rawBytes) {
  // A code for each byte at most, 12 bits wide, and a clear code at most
  // every 2,000 of them (a full table holds 3,836 entries; a failed ratio
  // check comes 10,000 bytes after the last); then the first clear code, the
  // last prefix, a clear and the end code, and the bytes stored past the end.
  const std::uint64_t codes = rawBytes + rawBytes / 2000 + 8;
  return (codes * 12 + 7) / 8 + sizeof(std::uint64_t);
}

LzwStripEncoder::LzwStripEncoder()
    : lanes_(new Lane[kLanes]), block_(new std::uint32_t[kBlockWords]()) {
  std::uint32_t* const block = block_.get();

  for (unsigned l = 0; l < kLanes; ++l) {
    Lane& lane = lanes_[l];
    lane.table = block + l * kTableStride;
    std::fill_n(lane.table, kSlots, kEmpty);
    lane.buffer = reinterpret_cast<std::uint8_t*>(block + kBuffersAt) + l * kBufferBytes;
    lane.hot.in = lane.buffer + 1;
    lane.hot.nextCode = kFirstCode;
  }
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    const std::uint32_t* const first = block + kScatter[byte];
    std::memcpy(block + kScatterAt + 2 * byte, &first, sizeof first);
    block[kByteKeysAt + byte] = byte << 24;
  }
}

LzwStripEncoder::~LzwStripEncoder() = default;

void LzwStripEncoder::Encode(const LzwRowLayout& layout, LzwStrip* strips, std::size_t count) {
  std::size_t next = 0;
  // Starts the lane's next strip that is not empty; false if there is none.
  auto startNext = [&](Lane& lane) {
    while (next < count) {
      if (StartStrip(lane, layout, &strips[next++], NextPieceAt(lane) - 1)) {
        return true;
      }
    }
    return false;
  };
  Lane* active[kLanes];
  unsigned running = 0;
  for (unsigned l = 0; l < kLanes; ++l) {
    lanes_[l].hot.in = lanes_[l].buffer + 1;
  }
  for (unsigned l = 0; l < kLanes && next < count; ++l) {
    if (startNext(lanes_[l])) {
      active[running++] = &lanes_[l];
    }
  }
  // While every lane runs, all read at the same offset in their buffers,
  // the one the side-by-side loop reads at.
  std::uint32_t cursor = 1;
  while (running > 0) {
    std::size_t steps = SIZE_MAX;
    for (unsigned i = 0; i < running; ++i) {
      steps = std::min<std::size_t>(steps, active[i]->stop - active[i]->hot.in);
    }
    if (steps > 0) {
      switch (running) {
        case 1:
          Run<1>(active, steps);
          break;
        case 2:
          Run<std::min(2u, kLanes)>(active, steps);
          break;
        case 3:
          Run<std::min(3u, kLanes)>(active, steps);
          break;
        default:
          RunAll(lanes_.get(), block_.get(), cursor, steps);
          break;
      }
    }
    if (running == kLanes) {
      cursor += static_cast<std::uint32_t>(steps);
      if (cursor > kPieceBytes) {
        for (unsigned l = 0; l < kLanes; ++l) {
          MoveToFront(lanes_[l]);
        }
        cursor = 1;
      }
    }
    for (unsigned i = 0; i < running;) {
      Lane& lane = *active[i];
      MarkCheckDue(lane);
      if (lane.hot.in != lane.end ||
          NextPiece(lane, layout, NextPieceAt(lane), InputPosition(lane, lane.end))) {
        SetStop(lane);
        ++i;
        continue;
      }
      FinishStrip(lane);
      if (startNext(lane)) {
        ++i;
        continue;
      }
      active[i] = active[--running];
    }
  }
}
