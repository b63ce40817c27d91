#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

// The rows of a decoded picture as their producer gives them out, the
// source-side counterpart of the TIFF writer's fillRows (FastTiffWriter.h),
// where the writer asks for rows to be filled. Rows are counted as in a bitmap (row 0 is
// the bottom line), RowPitch bytes each. A consumer asks for rows by number
// and has them copied into its own buffer, waiting until they exist; it
// tells the producer which rows it is done with, so that their memory can
// go. Any thread may call Copy and GiveBackFrom at once.
class SourceRows {
 public:
  virtual ~SourceRows() = default;

  // Copies count rows (lowest first, each once, each below the height) into
  // into, one after another, each once it exists; false when they cannot be
  // had (their producer has ended, say: lost() then tells so). Allocates
  // nothing and never throws.
  virtual bool Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) = 0;

  // No row from firstRow up will be asked for again; the rows given back
  // only grow. Never waits on the producer and never throws.
  virtual void GiveBackFrom(std::uint32_t firstRow) = 0;

  // The consumer reads no more rows: gives them all back and waits for the
  // producer's last word on them (a decoder may still find the file damaged
  // after its last row). False when the rows were lost.
  virtual bool EndReading() { return !lost(); }

  // Tells the producer that the consumer never reads rows more than bytes
  // apart at once, so that it need hold no more than that beyond the rows
  // given back.
  virtual void LimitRowsAhead(std::uint64_t /*bytes*/) {}

  // Whether a Copy failed because the producer could not give its rows
  // (rather than for lack of memory).
  bool lost() const { return lost_; }

  // What prints the run's one line for rows that were lost, and printing it
  // once.
  void SetLossReport(std::function<void()> report) { lossReport_ = std::move(report); }
  void ReportLoss();

 protected:
  void MarkLost() { lost_ = true; }

 private:
  std::atomic<bool> lost_{false};
  std::mutex reportMutex_;
  bool reported_ = false;
  std::function<void()> lossReport_;
};

// Rows that lie in this process's memory, whole: a bitmap's, held by
// someone else for as long as these are read (tests, and runs that decode
// in-process).
class MemoryRows : public SourceRows {
 public:
  MemoryRows(const std::uint8_t* bits, std::uint64_t pitch, std::uint32_t height)
      : bits_(bits), pitch_(pitch), height_(height) {}

  bool Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) override;
  void GiveBackFrom(std::uint32_t) override {}

 private:
  const std::uint8_t* const bits_;
  const std::uint64_t pitch_;
  const std::uint32_t height_;
};
