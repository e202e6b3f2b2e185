// The process's role towards outside input (see processrole.h).
#include "platform/base/processrole.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace {
// Set once from ieprUnset by IESetProcessRole; only IEBecomeDecoderProcess overwrites a role
// already there.
std::atomic<int> gRole{ieprUnset};
std::atomic<uint64_t> gRefused{0};
std::atomic<uint64_t> gOwnBytes{0};
// Guards gLastRefused alone. The counters are atomics outside it, so a reader on another thread
// can briefly see a new count with the previous name.
std::mutex gLastLock;
std::string gLastRefused;
// The allowance held on this thread (-1: none).
thread_local int tAllowance = -1;

// A caller started with LUMARIS_OUTSIDE_READS set appends what its guard saw
// to that file when it ends: a test that runs a tool counts its reads.
pid_t gReporter = -1;
void ReportAtExit() {
  // Not from a process forked from the caller (the decoders' starter).
  if (getpid() != gReporter) return;
  const char* path = std::getenv("LUMARIS_OUTSIDE_READS");
  if (!path || !*path) return;
  // Opened to append, so several processes given the same path each add their line.
  if (FILE* f = std::fopen(path, "a")) {
    const std::string last = IEOutsideReadLastRefused();
    std::fprintf(f, "refused %llu own %llu last %s\n", static_cast<unsigned long long>(gRefused.load()),
                 static_cast<unsigned long long>(gOwnBytes.load()), last.empty() ? "-" : last.c_str());
    std::fclose(f);
  }
}
}  // namespace

bool IESetProcessRole(TIEProcessRole role) {
  int unset = ieprUnset;
  // The exchange succeeds only from ieprUnset: after a first call with ieprCaller, a second with
  // ieprDecoder gets false. Asking for ieprUnset is turned down first, since that exchange would
  // succeed while setting nothing.
  if (role == ieprUnset || !gRole.compare_exchange_strong(unset, role)) return false;
  if (role == ieprCaller && std::getenv("LUMARIS_OUTSIDE_READS")) {
    // A forked child inherits the exit handler too; the pid kept here is what tells it apart.
    gReporter = getpid();
    std::atexit(ReportAtExit);
  }
  return true;
}

TIEProcessRole IEProcessRole() { return static_cast<TIEProcessRole>(gRole.load(std::memory_order_relaxed)); }

void IEBecomeDecoderProcess() {
  // A plain store, because IESetProcessRole would refuse to replace the inherited role.
  gRole.store(ieprDecoder);
  gRefused.store(0);
  gOwnBytes.store(0);
}

const char* IEOwnBytesName(TIEOwnBytes which) {
  switch (which) {
    case ieobSavePreview: return "the save preview's own encoding";
    case ieobViewStreams: return "the view's own undo streams";
    case ieobOwnProfiles: return "the program's own colour profiles";
  }
  return "?";
}

// Keeps the allowance it replaces, so nested ones must end in reverse order on the same thread.
TIEReadingOwnBytes::TIEReadingOwnBytes(TIEOwnBytes which) : previous_(tAllowance) { tAllowance = which; }
TIEReadingOwnBytes::~TIEReadingOwnBytes() { tAllowance = previous_; }

bool IEReadingOwnBytesNow() { return tAllowance >= 0; }

bool IEOutsideReadMayRun(const char* what) {
  // Unset and decoder processes pass here uncounted; both counters concern callers only.
  if (gRole.load(std::memory_order_relaxed) != ieprCaller) return true;
  if (tAllowance >= 0) {
    gOwnBytes.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  gRefused.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(gLastLock);
  gLastRefused = what ? what : "";
  return false;
}

TIEOutsideReadCounters IEOutsideReadCounters() {
  TIEOutsideReadCounters c;
  c.Refused = gRefused.load();
  c.OwnBytes = gOwnBytes.load();
  return c;
}

void IEResetOutsideReadCounters() {
  gRefused.store(0);
  gOwnBytes.store(0);
  std::lock_guard<std::mutex> hold(gLastLock);
  gLastRefused.clear();
}

std::string IEOutsideReadLastRefused() {
  std::lock_guard<std::mutex> hold(gLastLock);
  return gLastRefused;
}
