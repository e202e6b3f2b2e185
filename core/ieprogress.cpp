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
std::mutex g_logLock;
std::string g_logName;
std::FILE* g_logFile = nullptr;

void CloseLogLocked() {
  if (g_logFile) {
    std::fclose(g_logFile);
    g_logFile = nullptr;
  }
}

// "<short date> <long time>" in the global C++ locale.
std::string LogStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  // std::localtime shares a static buffer; the log lock serialises our own
  // use, and no other code of the family calls it.
  if (std::tm* p = std::localtime(&now)) tmv = *p;
  std::ostringstream s;
  s.imbue(std::locale());
  s << std::put_time(&tmv, "%x") << ' ' << std::put_time(&tmv, "%X");
  return s.str();
}
}  // namespace

std::string IEDebugLogFileName() {
  std::lock_guard<std::mutex> g(g_logLock);
  return g_logName;
}

void SetIEDebugLogFileName(const std::string& name) {
  std::lock_guard<std::mutex> g(g_logLock);
  g_logName = name;
}

void IEDebugLogClose() {
  std::lock_guard<std::mutex> g(g_logLock);
  CloseLogLocked();
}

void IEDebugLog(const std::string& Msg) {
  try {
    std::lock_guard<std::mutex> g(g_logLock);
    if (g_logName.empty()) return;
    CloseLogLocked();
    // "r+" opens an existing file only: a missing file is not created, and a
    // folder does not open.
    g_logFile = std::fopen(g_logName.c_str(), "r+b");
    if (!g_logFile) return;
    std::string line = LogStamp() + " : " + Msg + "\n";
    if (std::fseek(g_logFile, 0, SEEK_END) != 0) {
      CloseLogLocked();
      return;
    }
    std::fwrite(line.data(), 1, line.size(), g_logFile);
    if (std::fflush(g_logFile) != 0 || std::ferror(g_logFile)) CloseLogLocked();
  } catch (...) {
    // Logging sits inside rendering and printing: a failed line never aborts them.
  }
}
