#include "RowsAsDecoded.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "GiveBackPages.h"

namespace {

// Reads exactly count bytes with plain blocking reads (the one way the
// decoder's sandbox allows to wait); false when the tool has gone.
bool ReadExactly(int descriptor, char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t got = read(descriptor, bytes, count);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// Whether the next message has begun to come, looked at without reading
// it; a tool that has gone, or a channel that cannot be looked at, ends the
// listening.
bool InstructionComing(RowsReport* report) {
  char first;
  while (true) {
    const ssize_t got = recv(report->channel.incoming, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) {
      return true;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      report->listening = false;
    }
    return false;
  }
}

void Follow(RowsReport* report, std::uint8_t kind, const char* payload, std::uint32_t bytes) {
  const std::uint64_t total = std::uint64_t{report->pitch} * report->height;
  if (kind == kGiveBackRowsInstruction && bytes == sizeof(RowsGivenBack)) {
    RowsGivenBack done{};
    std::memcpy(&done, payload, sizeof done);
    if (done.bytes > 0 && done.offset <= total && done.bytes <= total - done.offset) {
      GiveBackPages(report->rows + done.offset, done.bytes);
      report->givenBackFrom = std::min(report->givenBackFrom, done.offset);
    }
  } else if (kind == kPaceRowsInstruction && bytes == sizeof(RowsAhead)) {
    RowsAhead ahead{};
    std::memcpy(&ahead, payload, sizeof ahead);
    report->mostAhead = ahead.bytes;
  }
  // Anything else is no instruction for a decoder still decoding.
}

// Reads the next instruction whole, waiting for it, and follows it. A
// message is only ever read whole, so the hand-over after the decoding
// finds the channel at a message's start.
void TakeInstruction(RowsReport* report) {
  char frame[kMessageFrameBytes];
  if (!ReadExactly(report->channel.incoming, frame, sizeof frame)) {
    report->listening = false;
    return;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, frame + 1, sizeof length);
  if (length > kLargestMessage) {
    report->listening = false;
    return;
  }
  // Instructions are a few bytes; a longer message is read and dropped.
  char payload[64];
  const std::uint32_t kept = std::min<std::uint32_t>(length, sizeof payload);
  bool whole = ReadExactly(report->channel.incoming, payload, kept);
  for (std::uint32_t left = length - kept; whole && left > 0;) {
    char dropped[256];
    const std::uint32_t piece = std::min<std::uint32_t>(left, sizeof dropped);
    whole = ReadExactly(report->channel.incoming, dropped, piece);
    left -= piece;
  }
  if (!whole) {
    report->listening = false;
    return;
  }
  if (length == kept) {
    Follow(report, static_cast<std::uint8_t>(frame[0]), payload, length);
  }
}

// Bytes of final rows not yet given back.
std::uint64_t HeldAhead(const RowsReport& report) {
  const std::uint64_t given = std::uint64_t{report.pitch} * report.height - report.givenBackFrom;
  const std::uint64_t final = std::uint64_t{report.pitch} * report.fromTop;
  return final > given ? final - given : 0;
}

}  // namespace

RowsReport StartRowsReport(DecoderChannel channel, const Offer& offer) {
  const int kept = errno;
  RowsReport report;
  report.channel = channel;
  report.rows =
      reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(offer.rowsAddress));
  report.pitch = offer.pitch;
  report.height = offer.height;
  report.givenBackFrom = std::uint64_t{offer.pitch} * offer.height;
  report.listening = SendMessage(channel, kRowsStartMessage, &offer, sizeof offer);
  errno = kept;
  return report;
}

void ReportRowsFinal(RowsReport* report, std::uint32_t fromTop) {
  if (fromTop <= report->fromTop || fromTop > report->height) {
    return;
  }
  const int kept = errno;
  report->fromTop = fromTop;
  const RowsFinal final{fromTop};
  if (!SendMessage(report->channel, kRowsFinalMessage, &final, sizeof final)) {
    report->listening = false;
  }
  while (report->listening && InstructionComing(report)) {
    TakeInstruction(report);
  }
  while (report->listening && fromTop < report->height && report->mostAhead != UINT64_MAX &&
         HeldAhead(*report) > report->mostAhead) {
    TakeInstruction(report);
  }
  errno = kept;
}
