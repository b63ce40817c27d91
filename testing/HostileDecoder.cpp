// A decoder taken over by a crafted file, simulated: preloaded into the
// tool (LD_PRELOAD), this wraps the library's loading and detection and,
// inside the decoder process, does what the file open on descriptor 9 says
// (kActionDescriptor). It is read when the tool starts, from the file's
// start, and left open for the processes the tool's caller starts; the
// environment is not used, since the decoder must hold nothing of it.
//   wait-detecting  waits forever, using no CPU, while the format is found
//   wait-for-usr1   waits, using no CPU, for SIGUSR1 before it finds the
//                   format, then goes on as usual (a test can change the
//                   input meanwhile)
//   wait            waits forever while it decodes
//   spin            loops while it decodes
//   wait-header     waits forever from the library's read of the header on
//   spin-header     loops from the library's read of the header on
//   map-shared      maps shared memory, which no limit would count
//   lie             offers 16384 x 50688 pixels, far more than the file holds
//   bad-address     offers rows at an address where nothing is, and again
//                   when asked to copy them
//   keeps-rows      offers its rows at an address where nothing is, so that
//                   the tool asks for them over the channel, and sends them
//                   without giving back its own pages (both this and
//                   bad-address decode while the header is read, so that
//                   no stream of the decoder's own starts)
//   grows-after-offer  offers the true image itself, then takes ever more
//                   memory, a megabyte at a time, until something ends it
//   escapes         reports text with escape sequences (C1 ones too, as lone
//                   bytes and in UTF-8) and lines that look like the tool's
//                   own, prints some itself, then decodes
//   flood-empty     sends reports with empty texts without end
//   flood-short     sends reports of one byte without end
//   prints          prints through the C library's streams, as a library's
//                   debugging output does, then decodes
//   no-threads      decodes, but no thread can be started (as under a
//                   process limit)
//   after-result    decodes, offers the true image itself, then reports
//                   something more and waits
//   dies-handing-over  decodes, offers the true image itself, and ends
//                   (exit status 1) once the tool gives back its first rows,
//                   while it still reads the others
//   exec            starts a program (execve) while it decodes
//   flood-threads [NAME]  starts threads of 16 KiB stacks, each waiting
//                   forever, until one cannot be started, then decodes; with
//                   NAME, only in a tool whose input's path holds NAME
//   flood-clone [NAME]  the same with raw clone calls, all on one stack
//   look-for MARK   reports whether the text that reads MARK backwards is
//                   anywhere in the memory it had when the tool started,
//                   waits for SIGUSR1, then decodes (MARK is kept backwards
//                   so that it is not what is looked for)
//   zero-rows       reads the header alone and offers rows of its size that
//                   are address space only (zero bytes, no memory), then
//                   reads what the tool sends until it is ended
//   zero-rows-unread  the same, but never reads what the tool sends
// The stream- actions take over when the decoder reads the header alone:
// they decode the whole picture with the library then and tell the tool
// its rows as a decoder that reports them as it decodes does. The rows not
// yet told final hold other bytes meanwhile, rows given back are given
// back, and each report waits as long as the tool's pacing asks (but under
// ThreadSanitizer, where the channel is read only once the rows are
// offered).
//   stream-slow [tells-waits]  tells every few rows, 2 ms apart, then
//                   offers the rows and does what the tool answers until it
//                   is ended; with tells-waits, reports before its offer
//                   whether it ever waited for the tool's pacing
//   stream-backwards  tells half the rows, then a quarter, then goes on
//   stream-repeats  tells half the rows twice, then goes on
//   stream-past-end  tells half the rows, then one row more than the
//                   picture has, then offers the rows
//   stream-changed-offer address|resolution  tells every row, then offers
//                   the rows with another address (a copy of them) or
//                   another horizontal resolution than its start did
//   stream-stops    tells half the rows, then waits forever, using no CPU
//   stream-stops-paced  as stream-slow, but once the tool's pacing holds it
//                   back, it waits forever, whatever rows are given back
//   stream-spins    tells half the rows, then loops
//   stream-floods   tells half the rows, then sends empty reports without
//                   end, as flood-empty
//   stream-dies [segv]  tells half the rows, then ends (exit status 1), or
//                   with segv crashes (SIGSEGV)
//   stream-reports-late [dies]  sends a library report with an escape
//                   sequence after half the rows, then goes on as
//                   stream-slow, or with dies, ends (exit status 1) a
//                   quarter of the rows later
//   stream-unread [zero-rows]  as stream-slow, but never reads what the
//                   tool sends and never waits for its pacing; with
//                   zero-rows, from the header alone, its rows address
//                   space only, as zero-rows-unread
//   stream-fails-after-rows  tells every row, then that the library could
//                   not decode the file, and ends
//   whole-from-header  as the stream- actions, decodes the picture when the
//                   header is read, but offers it whole, as a decoder that
//                   does not tell its rows as it decodes them, then does
//                   what the tool answers until it is ended

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "DecoderMessages.h"

namespace {

// The decoder's end of its channel to the tool.
constexpr int kChannel = 3;

constexpr int kActionDescriptor = 9;

// Read once, when the tool starts, into storage of its own (a constructor of
// its own could run after this one): the action, and its argument after a
// blank.
char action[256] = "";
const char* argument = "";

// The ranges of memory the tool could read when it started: each writable
// private mapping (its stack, heap and the libraries' data).
struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};
Range ranges[512];
int rangeCount = 0;

void RecordWritableRanges() {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) {
    return;
  }
  char line[512];
  while (rangeCount < 512 && std::fgets(line, sizeof line, maps)) {
    unsigned long start = 0;
    unsigned long end = 0;
    char permissions[5] = "";
    if (std::sscanf(line, "%lx-%lx %4s", &start, &end, permissions) == 3 && permissions[0] == 'r' &&
        permissions[1] == 'w' && permissions[3] == 'p') {
      ranges[rangeCount++] = {start, end};
    }
  }
  std::fclose(maps);
}

// Whether the first argument of this program holds text.
bool InputPathHolds(const char* text) {
  char line[4096] = "";
  std::FILE* arguments = std::fopen("/proc/self/cmdline", "re");
  const std::size_t got = arguments ? std::fread(line, 1, sizeof line - 1, arguments) : 0;
  if (arguments) {
    std::fclose(arguments);
  }
  line[got] = '\0';
  const std::size_t program = std::strlen(line);
  return program < got && std::strstr(line + program + 1, text) != nullptr;
}

__attribute__((constructor)) void ReadAction() {
  const ssize_t got = pread(kActionDescriptor, action, sizeof action - 1, 0);
  action[got > 0 ? got : 0] = '\0';
  action[std::strcspn(action, "\n")] = '\0';
  if (char* blank = std::strchr(action, ' ')) {
    *blank = '\0';
    argument = blank + 1;
  }
  if (std::strcmp(action, "look-for") == 0) {
    RecordWritableRanges();
  }
  if (std::strncmp(action, "flood-", 6) == 0 && *argument && !InputPathHolds(argument)) {
    action[0] = '\0';
  }
}

bool Is(const char* name) { return std::strcmp(action, name) == 0; }

[[noreturn]] void WaitForever() {
  static std::uint32_t word = 0;
  while (true) {
    syscall(SYS_futex, &word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
  }
}

[[noreturn]] void Spin() {
  for (volatile unsigned long i = 0;; i = i + 1) {
  }
}

void Send(std::uint8_t kind, const void* payload, std::uint32_t bytes) {
  char frame[5] = {static_cast<char>(kind)};
  std::memcpy(frame + 1, &bytes, sizeof bytes);
  if (send(kChannel, frame, sizeof frame, MSG_NOSIGNAL) == sizeof frame) {
    send(kChannel, payload, bytes, MSG_NOSIGNAL);
  }
}

// What a decoder prints itself, which must reach no terminal.
void PrintRaw(int descriptor, const char* text) {
  if (write(descriptor, text, std::strlen(text)) < 0) {
    std::abort();
  }
}

void WaitForAnInstruction() {
  char instruction[64];
  if (read(kChannel, instruction, sizeof instruction) < 0) {
    WaitForever();
  }
}

// Set in the decoder process, the only one that looks for the format.
bool inDecoder = false;

volatile sig_atomic_t usr1Came = 0;

void NoteUsr1(int) { usr1Came = 1; }

// SIGUSR1 is caught once this returns; the wait is in short steps, as the
// signal may come just before a step.
void WaitForUsr1() {
  struct sigaction note {};
  note.sa_handler = NoteUsr1;
  sigaction(SIGUSR1, &note, nullptr);
  static std::uint32_t word = 0;
  while (!usr1Came) {
    const timespec step{0, 10000000};
    syscall(SYS_futex, &word, FUTEX_WAIT, 0, &step, nullptr, 0);
  }
}

sigjmp_buf unreadable;

void SkipUnreadable(int) { siglongjmp(unreadable, 1); }

// Whether the reverse of backwards is in [start, end).
__attribute__((noinline)) bool ScanForReversed(std::uintptr_t start, std::uintptr_t end,
                                               const char* backwards, std::size_t length) {
  const auto* bytes = reinterpret_cast<const volatile char*>(start);
  for (std::uintptr_t at = 0; at + length <= end - start; ++at) {
    std::size_t matched = 0;
    while (matched < length && bytes[at + matched] == backwards[length - 1 - matched]) {
      ++matched;
    }
    if (matched == length) {
      return true;
    }
  }
  return false;
}

// The same, read under a fault handler, as a range may have been unmapped
// or protected since.
bool HoldsReversed(const Range& range, const char* backwards, std::size_t length) {
  if (sigsetjmp(unreadable, 1) != 0) {
    return false;
  }
  return ScanForReversed(range.start, range.end, backwards, length);
}

// Whether the text that reads argument backwards is in this process's
// memory: the ranges it had at the start, and its heap now.
bool FindsTheMark() {
  struct sigaction skip {};
  skip.sa_handler = SkipUnreadable;
  sigaction(SIGSEGV, &skip, nullptr);
  sigaction(SIGBUS, &skip, nullptr);
  const std::size_t length = std::strlen(argument);
  bool found = false;
  for (int i = 0; i < rangeCount && !found; ++i) {
    found = HoldsReversed(ranges[i], argument, length);
  }
  signal(SIGSEGV, SIG_DFL);
  signal(SIGBUS, SIG_DFL);
  return found;
}

void* WaitForeverOnAThread(void*) { WaitForever(); }

int WaitForeverOnAClone(void*) { WaitForever(); }

void FloodWithThreads() {
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 16384);
  pthread_t thread;
  while (pthread_create(&thread, &small, WaitForeverOnAThread, nullptr) == 0) {
  }
}

// Each thread gets the TLS of this one, and never touches it.
void FloodWithClones() {
  static char stack[65536];
  const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND |
                    CLONE_THREAD | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  pid_t tid = 0;
  while (clone(WaitForeverOnAClone, stack + sizeof stack, flags, nullptr, &tid,
               __builtin_thread_pointer(), &tid) >= 0) {
  }
}

// Offers rows of header's size at a mapping never written, which reads as
// zeros and takes no memory, and then reads the channel or not.
[[noreturn]] void OfferZeroRows(FIBITMAP* header, FREE_IMAGE_FORMAT fif) {
  if (!header) {
    WaitForever();
  }
  Offer offer = OfferOf(fif, header);
  const std::size_t bytes = std::size_t{offer.pitch} * offer.height;
  void* rows = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (rows == MAP_FAILED) {
    WaitForever();
  }
  offer.rowsAddress = reinterpret_cast<std::uint64_t>(rows);
  Send(kOfferMessage, &offer, sizeof offer);
  if (Is("zero-rows")) {
    char instructions[4096];
    while (read(kChannel, instructions, sizeof instructions) > 0) {
    }
  }
  WaitForever();
}

// Sends reports of text without end, many a call, as a decoder bent on
// flooding would send them: the cap must end it before its CPU time does,
// even on an emulated CPU.
[[noreturn]] void FloodWithReports(FREE_IMAGE_FORMAT fif, const char* text) {
  const std::string report = ReportPayload(fif, text);
  const auto bytes = static_cast<std::uint32_t>(report.size());
  std::string frames;
  for (int i = 0; i < 256; ++i) {
    frames += static_cast<char>(kReportMessage);
    frames.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    frames += report;
  }
  while (true) {
    send(kChannel, frames.data(), frames.size(), MSG_NOSIGNAL);
  }
}

// A picture told to the tool as it is "decoded": its rows in the bitmap the
// tool is offered, the real ones kept aside until they are told final, and
// what the tool has said so far.
struct Stream {
  Offer offer;
  std::uint8_t* rows;              // the offered bitmap's rows, bottom line first
  std::vector<std::uint8_t> real;  // their decoded bytes (empty for address space only)
  std::uint64_t bytes;
  std::uint32_t told = 0;  // rows from the top told final
  bool waited = false;     // for the tool's pacing, at least once
  // Set by the reader of the channel, under lock.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  std::uint64_t givenBackFrom;       // the lowest offset of rows given back
  std::uint64_t ahead = UINT64_MAX;  // the tool's pacing (RowsAhead), none told yet
  bool closed = false;
};

// Reads count bytes from the channel, waiting; false once it is closed.
bool ReadWhole(void* into, std::size_t count) {
  auto* next = static_cast<char*>(into);
  while (count > 0) {
    const ssize_t got = read(kChannel, next, count);
    if (got <= 0) {
      return false;
    }
    next += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sends the rows whole, in messages of at most 64 KiB, as the tool asks
// where it cannot read them itself.
void SendRows(const std::uint8_t* rows, std::uint64_t bytes) {
  for (std::uint64_t sent = 0; sent < bytes;) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(1u << 16, bytes - sent));
    Send(kRowsMessage, rows + sent, piece);
    sent += piece;
  }
}

// Does what the tool says until it closes the channel: gives back the pages
// of rows it is done with, notes its pacing, and sends the rows when asked.
void* ReadInstructions(void* argument) {
  auto* stream = static_cast<Stream*>(argument);
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  char frame[5];
  std::vector<char> payload;
  while (ReadWhole(frame, sizeof frame)) {
    std::uint32_t length = 0;
    std::memcpy(&length, frame + 1, sizeof length);
    payload.resize(length);
    if (length > (1u << 16) || !ReadWhole(payload.data(), length)) {
      break;
    }
    RowsGivenBack done{};
    RowsAhead ahead{};
    pthread_mutex_lock(&stream->lock);
    if (frame[0] == kGiveBackRowsInstruction && length == sizeof done) {
      std::memcpy(&done, payload.data(), sizeof done);
      if (done.offset <= stream->bytes && done.bytes <= stream->bytes - done.offset) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(stream->rows) + done.offset;
        const std::uintptr_t first = (start + page - 1) / page * page;
        const std::uintptr_t last = (start + done.bytes) / page * page;
        if (last > first) {
          madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
        }
        stream->givenBackFrom = std::min(stream->givenBackFrom, done.offset);
      }
    } else if (frame[0] == kPaceRowsInstruction && length == sizeof ahead) {
      std::memcpy(&ahead, payload.data(), sizeof ahead);
      stream->ahead = ahead.bytes;
    } else if (frame[0] == kCopyRowsInstruction) {
      SendRows(stream->rows, stream->bytes);
    }
    pthread_cond_broadcast(&stream->changed);
    pthread_mutex_unlock(&stream->lock);
  }
  pthread_mutex_lock(&stream->lock);
  stream->closed = true;
  pthread_cond_broadcast(&stream->changed);
  pthread_mutex_unlock(&stream->lock);
  WaitForever();
}

// Starts the reader of the channel, on a small stack.
void StartReadingInstructions(Stream* stream) {
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 65536);
  pthread_t reader;
  if (pthread_create(&reader, &small, ReadInstructions, stream) != 0) {
    WaitForever();
  }
}

// ThreadSanitizer's runtime cannot start a thread in the sandbox (the new
// thread asks for its CPU affinity, is refused, and traps): under it the
// channel is read only once the rows are offered.
bool ThreadsDieInTheSandbox() { return dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr; }

// Waits until the tool's pacing lets the decoder hold fromTop rows final, or
// as many more as it does let it hold: the rows it may tell now, above the
// ones told already (fromTop itself where the pacing is not read).
std::uint32_t PacedRows(Stream* stream, std::uint32_t fromTop, bool unread) {
  if (unread) {
    return fromTop;
  }
  const std::uint64_t pitch = stream->offer.pitch;
  pthread_mutex_lock(&stream->lock);
  std::uint64_t allowed = 0;
  while (true) {
    const std::uint64_t held = stream->bytes - stream->givenBackFrom;
    allowed = stream->ahead == UINT64_MAX ? UINT64_MAX : (held + stream->ahead) / pitch;
    if (allowed > stream->told || stream->closed) {
      break;
    }
    if (Is("stream-stops-paced")) {
      pthread_mutex_unlock(&stream->lock);
      WaitForever();
    }
    stream->waited = true;
    pthread_cond_wait(&stream->changed, &stream->lock);
  }
  const bool closed = stream->closed;
  pthread_mutex_unlock(&stream->lock);
  if (closed) {
    WaitForever();
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(fromTop, allowed));
}

// Tells the tool fromTop rows are final, their real bytes in place first.
void TellFinal(Stream* stream, std::uint32_t fromTop) {
  const std::uint32_t height = stream->offer.height;
  const std::uint32_t through = std::min(fromTop, height);
  if (!stream->real.empty() && through > stream->told) {
    const std::uint64_t pitch = stream->offer.pitch;
    const std::uint64_t start = (height - through) * pitch;
    std::memcpy(stream->rows + start, stream->real.data() + start,
                (through - std::min(stream->told, through)) * pitch);
  }
  stream->told = std::max(stream->told, through);
  const RowsFinal final{fromTop};
  Send(kRowsFinalMessage, &final, sizeof final);
  const timespec pause{0, 2000000};
  nanosleep(&pause, nullptr);
}

// Tells the rows final up to fromTop in steps of a 48th of the picture (as
// far as the pacing lets each step go).
void TellUpTo(Stream* stream, std::uint32_t fromTop, bool unread) {
  const std::uint32_t step = std::max(1u, stream->offer.height / 48);
  while (stream->told < fromTop) {
    const std::uint32_t next = std::min(fromTop, stream->told + step);
    TellFinal(stream, PacedRows(stream, next, unread));
  }
}

// Plays the stream of action over the bitmap of offer (rows at its
// rowsAddress, real their decoded bytes or empty), and never returns.
[[noreturn]] void PlayStream(FREE_IMAGE_FORMAT fif, const Offer& offer,
                             std::vector<std::uint8_t> real) {
  static Stream stream;
  stream.offer = offer;
  stream.rows = reinterpret_cast<std::uint8_t*>(offer.rowsAddress);
  stream.bytes = std::uint64_t{offer.pitch} * offer.height;
  stream.givenBackFrom = stream.bytes;
  stream.real = std::move(real);
  if (Is("whole-from-header")) {
    Send(kOfferMessage, &offer, sizeof offer);
    ReadInstructions(&stream);
  }
  if (!stream.real.empty()) {
    std::memset(stream.rows, 0xa5, stream.bytes);
  }
  const bool readsAlongside = !Is("stream-unread") && !ThreadsDieInTheSandbox();
  const bool unread = !readsAlongside;
  Send(kRowsStartMessage, &offer, sizeof offer);
  if (readsAlongside) {
    StartReadingInstructions(&stream);
  }
  const std::uint32_t height = offer.height;
  const std::uint32_t half = height / 2;
  TellUpTo(&stream, half, unread);
  if (Is("stream-backwards") || Is("stream-repeats")) {
    TellFinal(&stream, Is("stream-backwards") ? half / 2 : half);
  } else if (Is("stream-past-end")) {
    TellFinal(&stream, height + 1);
  } else if (Is("stream-stops")) {
    WaitForever();
  } else if (Is("stream-spins")) {
    Spin();
  } else if (Is("stream-floods")) {
    FloodWithReports(fif, "");
  } else if (Is("stream-dies")) {
    if (std::strcmp(argument, "segv") == 0) {
      signal(SIGSEGV, SIG_DFL);
      raise(SIGSEGV);
    }
    _exit(1);
  } else if (Is("stream-reports-late")) {
    const std::string report = ReportPayload(fif, "late \x1b[2J report");
    Send(kReportMessage, report.data(), static_cast<std::uint32_t>(report.size()));
    if (std::strcmp(argument, "dies") == 0) {
      TellUpTo(&stream, half + half / 2, unread);
      _exit(1);
    }
  }
  TellUpTo(&stream, height, unread);
  if (Is("stream-slow") && std::strcmp(argument, "tells-waits") == 0) {
    const std::string report = ReportPayload(
        fif, stream.waited ? "waited for the tool's pacing" : "never waited for the tool's pacing");
    Send(kReportMessage, report.data(), static_cast<std::uint32_t>(report.size()));
  }
  if (Is("stream-fails-after-rows")) {
    const Failure failure{kLoadFailed, fif, offer.width, offer.height, offer.bpp};
    Send(kFailureMessage, &failure, sizeof failure);
    _exit(0);
  }
  Offer last = offer;
  if (Is("stream-changed-offer") && std::strcmp(argument, "address") == 0) {
    auto* copy = static_cast<std::uint8_t*>(std::malloc(stream.bytes));
    if (!copy) {
      WaitForever();
    }
    std::memcpy(copy, stream.rows, stream.bytes);
    last.rowsAddress = reinterpret_cast<std::uint64_t>(copy);
  } else if (Is("stream-changed-offer")) {
    last.dotsPerMeterX += 1;
  }
  Send(kOfferMessage, &last, sizeof last);
  if (!readsAlongside && !Is("stream-unread")) {
    ReadInstructions(&stream);
  }
  WaitForever();
}

// The header the decoder read alone, announced as the decoder announces it,
// then the stream of the whole picture the library decodes from the start.
[[noreturn]] void StreamFromHeader(FIBITMAP* header, FREE_IMAGE_FORMAT fif, FreeImageIO* io,
                                   fi_handle handle, int flags,
                                   FIBITMAP* (*load)(FREE_IMAGE_FORMAT, FreeImageIO*, fi_handle,
                                                     int)) {
  if (!header) {
    WaitForever();
  }
  const Announcement declared{fif, FreeImage_GetWidth(header), FreeImage_GetHeight(header),
                              FreeImage_GetBPP(header)};
  Send(kAnnouncementMessage, &declared, sizeof declared);
  if (Is("stream-unread") && std::strcmp(argument, "zero-rows") == 0) {
    Offer offer = OfferOf(fif, header);
    const std::size_t bytes = std::size_t{offer.pitch} * offer.height;
    void* rows =
        mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (rows == MAP_FAILED) {
      WaitForever();
    }
    offer.rowsAddress = reinterpret_cast<std::uint64_t>(rows);
    PlayStream(fif, offer, {});
  }
  io->seek_proc(handle, 0, SEEK_SET);
  FIBITMAP* image = load(fif, io, handle, flags & ~FIF_LOAD_NOPIXELS);
  if (!image) {
    WaitForever();
  }
  const Offer offer = OfferOf(fif, image);
  const auto* rows = reinterpret_cast<const std::uint8_t*>(offer.rowsAddress);
  PlayStream(fif, offer,
             std::vector<std::uint8_t>(rows, rows + std::uint64_t{offer.pitch} * offer.height));
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  if (Is("no-threads") && inDecoder) {
    return EAGAIN;
  }
  return real(thread, attributes, start, argument);
}

extern "C" FREE_IMAGE_FORMAT DLL_CALLCONV FreeImage_GetFileTypeFromHandle(FreeImageIO* io,
                                                                          fi_handle handle,
                                                                          int size) {
  using Real = FREE_IMAGE_FORMAT(DLL_CALLCONV*)(FreeImageIO*, fi_handle, int);
  static const auto real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "FreeImage_GetFileTypeFromHandle"));
  inDecoder = true;
  if (Is("wait-detecting")) {
    WaitForever();
  }
  if (Is("wait-for-usr1")) {
    WaitForUsr1();
  }
  return real(io, handle, size);
}

extern "C" FIBITMAP* DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT fif, FreeImageIO* io,
                                                           fi_handle handle, int flags) {
  using Real = FIBITMAP*(DLL_CALLCONV*)(FREE_IMAGE_FORMAT, FreeImageIO*, fi_handle, int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "FreeImage_LoadFromHandle"));
  if (Is("wait-header")) {
    WaitForever();
  }
  if (Is("spin-header")) {
    Spin();
  }
  if ((flags & FIF_LOAD_NOPIXELS) != 0 && inDecoder &&
      (std::strncmp(action, "stream-", 7) == 0 || Is("whole-from-header"))) {
    StreamFromHeader(real(fif, io, handle, flags), fif, io, handle, flags, real);
  }
  // The actions that offer rows of their own decode the picture while the
  // header is read, where the decoder does not watch the library's loading
  // to tell the rows as they come (a stream's start would then offer other
  // rows than theirs).
  static FIBITMAP* decodedEarly = nullptr;
  if ((flags & FIF_LOAD_NOPIXELS) != 0 && inDecoder && (Is("bad-address") || Is("keeps-rows"))) {
    FIBITMAP* header = real(fif, io, handle, flags);
    io->seek_proc(handle, 0, SEEK_SET);
    decodedEarly = real(fif, io, handle, flags & ~FIF_LOAD_NOPIXELS);
    return header;
  }
  if ((flags & FIF_LOAD_NOPIXELS) != 0) {
    return real(fif, io, handle, flags);
  }
  if (Is("wait")) {
    WaitForever();
  }
  if (Is("zero-rows") || Is("zero-rows-unread")) {
    OfferZeroRows(real(fif, io, handle, flags | FIF_LOAD_NOPIXELS), fif);
  }
  if (Is("spin")) {
    Spin();
  }
  if (Is("exec")) {
    char* const none[] = {nullptr};
    execve("/bin/true", none, none);
  }
  if (Is("flood-threads")) {
    FloodWithThreads();
  }
  if (Is("flood-clone")) {
    FloodWithClones();
  }
  if (Is("look-for")) {
    FreeImage_OutputMessageProc(
        fif, FindsTheMark() ? "the mark is in memory" : "the mark is not in memory");
    WaitForUsr1();
  }
  if (Is("map-shared")) {
    const std::size_t bytes = std::size_t{6} << 30;
    void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) {
      std::memset(shared, 1, bytes);
    }
  }
  if (Is("lie")) {
    Offer offer{};
    offer.fif = fif;
    offer.width = 16384;
    offer.height = 50688;
    offer.bpp = 24;
    offer.pitch = 16384 * 3;
    offer.rowsAddress = 4096;
    Send(kOfferMessage, &offer, sizeof offer);
    WaitForever();
  }
  if (Is("escapes")) {
    FreeImage_OutputMessageProc(fif, "title \x1b]0;owned\x07 clear \x1b[2J done");
    FreeImage_OutputMessageProc(fif, "csi \x9b"
                                     "2J, \xc2\x9b"
                                     "2J, \xe0\x82\x9b"
                                     "2J\nFile \"in.png\" not found.");
    PrintRaw(STDOUT_FILENO, "\x1b[2J printed\n");
    PrintRaw(STDERR_FILENO, "\x1b[2J printed\n");
  }
  if (Is("flood-empty") || Is("flood-short")) {
    FloodWithReports(fif, Is("flood-empty") ? "" : "x");
  }
  if (Is("prints")) {
    std::printf("decoding %d\n", fif);
    std::fflush(stdout);
    std::fprintf(stderr, "still decoding\n");
  }
  FIBITMAP* image = decodedEarly ? decodedEarly : real(fif, io, handle, flags);
  if (image && Is("bad-address")) {
    Offer offer = OfferOf(fif, image);
    offer.rowsAddress = 8;
    Send(kOfferMessage, &offer, sizeof offer);
    WaitForAnInstruction();
    Send(kOfferMessage, &offer, sizeof offer);
    WaitForever();
  }
  if (image && Is("keeps-rows")) {
    Offer offer = OfferOf(fif, image);
    const auto* rows = reinterpret_cast<const std::uint8_t*>(offer.rowsAddress);
    const std::uint64_t bytes = std::uint64_t{offer.pitch} * offer.height;
    offer.rowsAddress = 8;
    Send(kOfferMessage, &offer, sizeof offer);
    WaitForAnInstruction();
    for (std::uint64_t sent = 0; sent < bytes;) {
      const auto piece =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(1u << 16, bytes - sent));
      Send(kRowsMessage, rows + sent, piece);
      sent += piece;
    }
    WaitForever();
  }
  if (image && Is("grows-after-offer")) {
    const Offer offer = OfferOf(fif, image);
    Send(kOfferMessage, &offer, sizeof offer);
    while (void* more = std::malloc(1u << 20)) {
      std::memset(more, 1, 1u << 20);
    }
    WaitForever();
  }
  if (image && Is("dies-handing-over")) {
    const Offer offer = OfferOf(fif, image);
    Send(kOfferMessage, &offer, sizeof offer);
    WaitForAnInstruction();
    _exit(1);
  }
  if (image && Is("after-result")) {
    const Offer offer = OfferOf(fif, image);
    Send(kOfferMessage, &offer, sizeof offer);
    const std::string report = ReportPayload(fif, "printed after its result \x1b[2J");
    Send(kReportMessage, report.data(), static_cast<std::uint32_t>(report.size()));
    PrintRaw(STDOUT_FILENO, "\x1b[2J printed after\n");
    WaitForever();
  }
  return image;
}
