#include "core/ieprogress.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>

double IEProgressFactor(int64_t units) { return units > 0 ? 100.0 / static_cast<double>(units) : 0.0; }

int IEProgressPercent(double done, double factor) {
  double v = done * factor;
  if (!(v > 0.0)) return 0;  // also NaN
  v += v * 1e-12;
  if (v >= 100.0) return 100;
  return static_cast<int>(v);  // truncates
}

void TIOProgressRecord::SetUnits(int64_t units) {
  Factor = IEProgressFactor(units);
  Counter = 0;
  LastPer = -1;
}

void TIOProgressRecord::SetUnits2(int64_t units) { Factor2 = IEProgressFactor(units); }

int TIOProgressRecord::Percent(double done) const { return IEProgressPercent(done, Factor); }
int TIOProgressRecord::Percent2(double done) const { return IEProgressPercent(done, Factor2); }

void TIOProgressRecord::Report(int per) {
  if (OnProgress) OnProgress(Sender, per);
}

void TIOProgressRecord::ReportChange(double done) {
  if (!OnProgress) return;
  int per = Percent(done);
  if (per == LastPer) return;
  LastPer = per;
  OnProgress(Sender, per);
}

void TIOProgressRecord::AddRows(int32_t rows) {
  Counter += rows;
  ReportChange(Counter);
}

// ---------------------------------------------------------------------------
// Debug log

namespace {
// "<short date> <long time>" in the global C++ locale. Called under the
// writer's lock; std::localtime's static buffer is used by no other code.
std::string LogStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  if (std::tm* p = std::localtime(&now)) tmv = *p;
  std::ostringstream s;
  s.imbue(std::locale());
  s << std::put_time(&tmv, "%x") << ' ' << std::put_time(&tmv, "%X");
  return s.str();
}

TIELogWriter g_debugLog(false);
}  // namespace

void TIELogWriter::CloseLocked() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

std::string TIELogWriter::FileName() {
  std::lock_guard<std::mutex> g(lock_);
  return name_;
}

void TIELogWriter::SetFileName(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  name_ = name;
}

void TIELogWriter::Close() {
  std::lock_guard<std::mutex> g(lock_);
  CloseLocked();
}

void TIELogWriter::Write(const std::string& Msg) {
  try {
    std::lock_guard<std::mutex> g(lock_);
    if (name_.empty()) return;
    CloseLocked();
    // "r+" opens an existing file only (a folder does not open); a writer
    // that creates its file makes a missing one first, private to the user.
    file_ = std::fopen(name_.c_str(), "r+b");
    if (!file_ && create_) file_ = std::fopen(name_.c_str(), "wxb");
    if (!file_) return;
    std::string line = LogStamp() + " : " + Msg + "\n";
    if (std::fseek(file_, 0, SEEK_END) != 0) {
      CloseLocked();
      return;
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    if (std::fflush(file_) != 0 || std::ferror(file_)) CloseLocked();
  } catch (...) {
    // Logging sits inside rendering, printing and scanning: a failed line never aborts them.
  }
}

std::string IEDebugLogFileName() { return g_debugLog.FileName(); }
void SetIEDebugLogFileName(const std::string& name) { g_debugLog.SetFileName(name); }
void IEDebugLogClose() { g_debugLog.Close(); }
void IEDebugLog(const std::string& Msg) { g_debugLog.Write(Msg); }
