#pragma once

#include <cstdint>

#include "DecoderChannel.h"
#include "DecoderMessages.h"

// In the decoder: tells the tool, while a bitmap is decoded, how many of its
// rows from the picture's top are final (DecoderMessages.h), and keeps no
// more of them ahead of the rows the tool has given back than the tool
// allows, waiting for its give-backs meanwhile.

struct RowsReport {
  DecoderChannel channel;
  const std::uint8_t* rows = nullptr;  // the offered rows, bottom line first
  std::uint32_t pitch = 0;
  std::uint32_t height = 0;
  std::uint32_t fromTop = 0;  // rows told final
  // The lowest offset from rows the tool has given back: pitch * height for
  // none.
  std::uint64_t givenBackFrom = 0;
  // The most bytes of final rows it may hold beyond those given back, once
  // the tool paces it.
  std::uint64_t mostAhead = UINT64_MAX;
  bool listening = true;  // false once the tool has gone or broken the framing
};

// Sends kRowsStartMessage with offer, before any of its rows is decoded.
RowsReport StartRowsReport(DecoderChannel channel, const Offer& offer);

// Tells the tool that fromTop rows from the top are final (when that is
// more than told so far, and at most the height), takes the instructions
// that have come meanwhile, and unless every row is final, waits while the
// tool paces it and it holds more ahead than allowed. So it may run one
// report's rows past the tool's bound, never more. errno is kept.
void ReportRowsFinal(RowsReport* report, std::uint32_t fromTop);
