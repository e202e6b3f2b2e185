// The progress record through which every reader, writer and long operation
// reports per cent and learns that its caller wants it to stop; and the
// family's debug log.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/ieevents.h"

// Filled by the caller (OnProgress, Sender, Aborting) and used by the callee
// (Counter, Factor, Factor2). The callee sets its own fields before use, so
// their values on entry mean nothing. Lives on the caller's stack and is used
// by one thread; only the abort flag behind the pointer is shared (the GUI
// thread may set it while a worker reads between units).
struct TIOProgressRecord {
  TIEProgressEvent OnProgress;           // absent when empty
  TObject* Sender = nullptr;             // passed to OnProgress
  int32_t Counter = 0;                   // rows (or other units) done so far
  double Factor = 0.0;                   // per cent per unit; see SetUnits
  double Factor2 = 0.0;                  // per cent per unit of a second kind
  std::atomic<bool>* Aborting = nullptr;  // the caller's abort flag, may be null
  int LastPer = -1;                      // last per cent reported by ReportChange

  TIOProgressRecord() = default;
  TIOProgressRecord(TIEProgressEvent onProgress, TObject* sender, std::atomic<bool>* aborting)
      : OnProgress(std::move(onProgress)), Sender(sender), Aborting(aborting) {}

  // Starts an operation of `units` units: Factor := 100 / units (0 when there
  // are no units, so nothing divides by zero), Counter := 0, and forgets the
  // last reported per cent.
  void SetUnits(int64_t units);
  // The same for the second kind of unit (Factor2); Counter is left alone.
  void SetUnits2(int64_t units);

  // Trunc(done x Factor), clamped to 0..100.
  int Percent(double done) const;
  int Percent2(double done) const;

  // Calls OnProgress(Sender, per) when present.
  void Report(int per);
  // Calls OnProgress with Percent(done) only when it differs from the last
  // value this record reported through ReportChange.
  void ReportChange(double done);
  // Adds rows to Counter, then ReportChange(Counter).
  void AddRows(int32_t rows);

  // True when the caller's flag is set.
  bool IsAborting() const { return Aborting && Aborting->load(std::memory_order_acquire); }
  // Sets the caller's flag: a reader or writer that fails calls this and returns.
  void Abort() {
    if (Aborting) Aborting->store(true, std::memory_order_release);
  }
};

// Per cent of `done` units at `factor` per cent per unit: Trunc(done x factor)
// clamped to 0..100. The product is nudged by a relative 1e-12 so that a whole
// per cent which floating point lands just below (97 x (100 / 97)) still
// counts as whole; no true fraction of an int32 count is that close to the
// next integer, so nothing is rounded up.
int IEProgressPercent(double done, double factor);
// 100 / units, or 0 for no units.
double IEProgressFactor(int64_t units);

// A line log: "<short date> <long time> : <Msg>" appended to a named file,
// reopened for every line and flushed. Off while the name is empty. Never
// raises: a folder or a failed write drops the line. Safe from any thread;
// lines never interleave. CreateMissing makes a missing file; otherwise a
// line is written only to an existing file.
class TIELogWriter {
public:
  explicit TIELogWriter(bool CreateMissing) : create_(CreateMissing) {}
  ~TIELogWriter() { Close(); }
  std::string FileName();
  void SetFileName(const std::string& name);
  void Write(const std::string& Msg);
  void Close();

private:
  void CloseLocked();
  std::mutex lock_;
  std::string name_;
  std::FILE* file_ = nullptr;
  bool create_;
};

// The debug log: off while the file name is empty (the default).
std::string IEDebugLogFileName();
void SetIEDebugLogFileName(const std::string& name);
// Appends "<short date> <long time> : <Msg>" to the log file, which must
// already exist. Never raises: a missing file, a folder or a failed write
// drops the line. Safe to call from any thread; lines never interleave.
void IEDebugLog(const std::string& Msg);
// Closes the log file when it is open (at shut-down; the next line reopens it).
void IEDebugLogClose();
