#include "platform/base/loadbudget.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace {
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// a x b, saturating at kUnlimited (both non-negative).
int64_t Times(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > kUnlimited / b ? kUnlimited : a * b;
}

std::string Megabytes(int64_t bytes) {
  return bytes == kUnlimited ? std::string("unlimited") : std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

struct TCounters {
  std::atomic<uint64_t> loads{0}, bytes{0}, work{0}, claimed{0}, refused{0}, peakBytes{0}, peakWork{0};
};
TCounters g_counters;

void RaisePeak(std::atomic<uint64_t>& peak, uint64_t v) {
  uint64_t cur = peak.load(std::memory_order_relaxed);
  while (v > cur && !peak.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Whether a small file's image of heldBytes more fits beside the `held` its
// load has: the file's bytes (negative: unknown) at most
// IELoadSmallFileBytes, the images at most IELoadSmallFileImageBytes in all.
// `note` is told why not.
template <class F>
bool SmallFileFits(int64_t fileBytes, int64_t held, int64_t heldBytes, F note) {
  if (fileBytes < 0 || fileBytes > IELoadSmallFileBytes) {
    note("its image of " + Megabytes(heldBytes) + " is larger than its data can hold" +
         (fileBytes < 0 ? std::string() : ", and only a file of up to 64 KB may make an image its bytes cannot hold"));
    return false;
  }
  if (heldBytes > IELoadSmallFileImageBytes - held) {
    note("its image of " + Megabytes(heldBytes) + " is larger than its data can hold, and larger than a file of up to "
         "64 KB may make: " + Megabytes(IELoadSmallFileImageBytes - held) + " allowed");
    return false;
  }
  return true;
}
}  // namespace

// The budget of one load, shared by the threads that work for it.
class TIELoadBudget {
public:
  TIELoadBudget(int64_t dataBytes, int64_t pixelsPerByte)
      : fDataBytes(dataBytes),
        fTableAllowance(dataBytes < 0 ? kUnlimited
                                      : std::max(IELoadFloorPixels, Times(dataBytes, std::max<int64_t>(pixelsPerByte, 1)))) {}

  // Pixels the load may have: what its bytes can become, and once its size
  // checks have let images through, no more than those images (a reader's
  // own bound on its parts is tighter than the format's largest expansion).
  // A small file's images its bytes cannot hold widen the table's allowance
  // (withSmall) for its claims and work; their memory is their own (MemoryLimit).
  int64_t Allowance(bool withSmall = true) const {
    const int64_t table =
        withSmall ? std::max(fTableAllowance, fSmallPixels.load(std::memory_order_relaxed)) : fTableAllowance;
    const int64_t claimed = fClaimed.load(std::memory_order_relaxed);
    if (claimed == 0) return table;
    return std::min(table, std::max(IELoadFloorPixels, claimed));
  }

  // The memory the load may charge: IELoadBytesPerPixel a pixel of what its
  // bytes hold, and a small file's images beyond that held a few times over
  // (the decode, a conversion, the copy handed over), not at the widest
  // pixel: what such a file may cost stays near what its images hold.
  int64_t MemoryLimit() const {
    const int64_t own = Times(Allowance(false), IELoadBytesPerPixel);
    const int64_t small = Times(fSmallHeld.load(std::memory_order_relaxed), kSmallHeldTimes);
    return own > kUnlimited - small ? kUnlimited : own + small;
  }
  static constexpr int64_t kSmallHeldTimes = 4;

  bool Charge(std::atomic<int64_t>& total, int64_t amount, int64_t perPixel, std::atomic<uint64_t>& counter,
              std::atomic<uint64_t>& peak, const char* what) {
    if (amount <= 0) return !Refused();
    if (Refused()) {
      g_counters.refused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // What is refused is not spent: the totals keep what the load was given.
    const int64_t limit = perPixel == IELoadBytesPerPixel ? MemoryLimit() : Times(Allowance(), perPixel);
    const int64_t now = total.fetch_add(amount, std::memory_order_relaxed) + amount;
    if (amount <= limit && now <= limit) {
      counter.fetch_add(static_cast<uint64_t>(amount), std::memory_order_relaxed);
      RaisePeak(peak, static_cast<uint64_t>(now));
      return true;
    }
    total.fetch_sub(amount, std::memory_order_relaxed);
    Refuse(std::string("the load needs more ") + what + " than its data can hold: " +
           (perPixel == IELoadBytesPerPixel ? Megabytes(now) + " asked in all, " + Megabytes(limit) + " allowed"
                                            : std::to_string(now) + " units asked in all, " + std::to_string(limit) +
                                                  " allowed") +
           DataText());
    return false;
  }

  // The most pixels the load's images may add up to, for an image whose data
  // is inputBytes at pixelsPerByte.
  int64_t ClaimLimit(int64_t inputBytes, int64_t pixelsPerByte) const {
    const int64_t bytes = std::max(fDataBytes, inputBytes);
    return bytes < 0 ? kUnlimited
                     : Times(IELoadClaimSlack,
                             std::max(IELoadFloorPixels, Times(bytes, std::max<int64_t>(pixelsPerByte, 1))));
  }

  // The share of the load's data an image of `pixels` uses, measured by its
  // own limit (kWhole is all of it): images whose codecs expand differently
  // (the frames of an animation and the canvases composed of them, a page
  // and its thumbnail) add up by the bytes each needs, not by pixels alone.
  static constexpr uint64_t kWhole = uint64_t{1} << 62;
  static uint64_t Share(int64_t pixels, int64_t limit) {
    if (limit == kUnlimited) return 0;
    if (pixels > limit) return kWhole + 1;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(pixels) * kWhole) / static_cast<uint64_t>(limit));
  }

  // Whether a share more fits; when not, the reason is kept for Message.
  bool Fits(uint64_t share, uint64_t used, int64_t pixels, int64_t limit) {
    if (share <= kWhole && used <= kWhole - share) return true;
    Note("its images add up to more pixels (" + std::to_string(fClaimed.load(std::memory_order_relaxed) + pixels) +
         ") than its data can hold (" + std::to_string(limit) + " at this image's expansion)" + DataText());
    return false;
  }

  bool CanClaim(int64_t pixels, int64_t inputBytes, int64_t pixelsPerByte) {
    if (pixels <= 0) return true;
    const int64_t limit = ClaimLimit(inputBytes, pixelsPerByte);
    return Fits(Share(pixels, limit), fUsed.load(std::memory_order_relaxed), pixels, limit);
  }

  bool Claim(int64_t pixels, int64_t inputBytes, int64_t pixelsPerByte) {
    if (pixels <= 0) return true;
    const int64_t limit = ClaimLimit(inputBytes, pixelsPerByte);
    const uint64_t share = Share(pixels, limit);
    uint64_t used = fUsed.load(std::memory_order_relaxed);
    for (;;) {
      if (!Fits(share, used, pixels, limit)) {
        g_counters.refused.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (fUsed.compare_exchange_weak(used, used + share, std::memory_order_relaxed)) break;
    }
    fClaimed.fetch_add(pixels, std::memory_order_relaxed);
    g_counters.claimed.fetch_add(static_cast<uint64_t>(pixels), std::memory_order_relaxed);
    return true;
  }

  // A small file's image beyond what its bytes hold (IELoadClaimSmallFileImage).
  bool CanClaimSmall(int64_t pixels, int64_t heldBytes, int64_t inputBytes, bool claim) {
    const int64_t bytes = fDataBytes >= 0 ? fDataBytes : inputBytes;
    const int64_t held = fSmallHeld.load(std::memory_order_relaxed);
    const bool fits = SmallFileFits(bytes, held, heldBytes, [this](const std::string& why) { Note(why + DataText()); });
    // The reader's own bound, not a charge: nothing refused is counted.
    if (!fits) return false;
    if (!claim) return true;
    fSmallHeld.fetch_add(heldBytes, std::memory_order_relaxed);
    fSmallPixels.fetch_add(pixels, std::memory_order_relaxed);
    fClaimed.fetch_add(pixels, std::memory_order_relaxed);
    g_counters.claimed.fetch_add(static_cast<uint64_t>(pixels), std::memory_order_relaxed);
    return true;
  }

  void Refuse(const std::string& why) {
    g_counters.refused.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(fLock);
    if (!fRefused.load(std::memory_order_relaxed)) fMessage = why;
    fRefused.store(true, std::memory_order_release);
  }
  // A reader's or a claim's refusal, the load's Message while its budget
  // refused nothing.
  void Note(const std::string& why) {
    std::lock_guard<std::mutex> g(fLock);
    fLastNote = why;
  }
  bool Refused() const { return fRefused.load(std::memory_order_acquire); }
  std::string Message() const {
    std::lock_guard<std::mutex> g(fLock);
    return Refused() ? fMessage : fLastNote;
  }

  std::string DataText() const {
    return fDataBytes < 0 ? std::string() : " (" + std::to_string(fDataBytes) + " bytes of data)";
  }

  const int64_t fDataBytes;
  const int64_t fTableAllowance;
  std::atomic<int64_t> fBytes{0}, fWork{0}, fClaimed{0};
  std::atomic<uint64_t> fUsed{0};  // the shares of the load's data its claims use
  // The images of a small file beyond what its bytes hold: their bytes as
  // held, and their pixels.
  std::atomic<int64_t> fSmallHeld{0}, fSmallPixels{0};

private:
  std::atomic<bool> fRefused{false};
  mutable std::mutex fLock;
  std::string fMessage;
  std::string fLastNote;
};

namespace {
thread_local std::shared_ptr<TIELoadBudget> t_current;
thread_local int t_precharged = 0;
thread_local std::string t_lastRefusal;
thread_local TIELoadPart* t_part = nullptr;
}  // namespace

TIELoadScope::TIELoadScope(int64_t dataBytes, int64_t pixelsPerByte) {
  if (t_current) {
    fBudget = t_current;
    return;
  }
  fBudget = std::make_shared<TIELoadBudget>(dataBytes, pixelsPerByte);
  fOpened = true;
  t_lastRefusal.clear();
  g_counters.loads.fetch_add(1, std::memory_order_relaxed);
  t_current = fBudget;
}

TIELoadScope::~TIELoadScope() {
  if (!fOpened) return;
  t_lastRefusal = fBudget->Message();
  t_current.reset();
}

bool TIELoadScope::Refused() const { return fBudget->Refused(); }
std::string TIELoadScope::Message() const { return fBudget->Message(); }
int64_t TIELoadScope::ChargedBytes() const { return fBudget->fBytes.load(std::memory_order_relaxed); }
int64_t TIELoadScope::ChargedWork() const { return fBudget->fWork.load(std::memory_order_relaxed); }
int64_t TIELoadScope::ClaimedPixels() const { return fBudget->fClaimed.load(std::memory_order_relaxed); }

std::shared_ptr<TIELoadBudget> IECurrentLoad() { return t_current; }

TIELoadJoin::TIELoadJoin(std::shared_ptr<TIELoadBudget> load) : fPrevious(std::move(t_current)) {
  t_current = std::move(load);
}

TIELoadJoin::~TIELoadJoin() { t_current = std::move(fPrevious); }

TIELoadPart::TIELoadPart() {
  if (!t_current || t_part) return;
  fBudget = t_current;
  t_part = this;
}

TIELoadPart::~TIELoadPart() {
  if (!fBudget) return;
  t_part = nullptr;
  if (fBudget->Refused()) return;
  fBudget->fBytes.fetch_sub(fBytes, std::memory_order_relaxed);
  fBudget->fWork.fetch_sub(fWork, std::memory_order_relaxed);
}

bool IELoadChargeMemory(int64_t bytes) {
  TIELoadBudget* b = t_current.get();
  if (!b || t_precharged > 0) return true;
  if (!b->Charge(b->fBytes, bytes, IELoadBytesPerPixel, g_counters.bytes, g_counters.peakBytes, "memory"))
    return false;
  if (t_part && t_part->fBudget.get() == b && bytes > 0) t_part->fBytes += bytes;
  return true;
}

bool IELoadChargeWork(int64_t units) {
  TIELoadBudget* b = t_current.get();
  if (!b) return true;
  if (!b->Charge(b->fWork, units, IELoadWorkPerPixel, g_counters.work, g_counters.peakWork, "work")) return false;
  if (t_part && t_part->fBudget.get() == b && units > 0) t_part->fWork += units;
  return true;
}

bool IELoadClaimPixels(int64_t pixels, int64_t inputBytes, int64_t pixelsPerByte) {
  TIELoadBudget* b = t_current.get();
  return !b || b->Claim(pixels, inputBytes, pixelsPerByte);
}

bool IELoadCanClaimPixels(int64_t pixels, int64_t inputBytes, int64_t pixelsPerByte) {
  TIELoadBudget* b = t_current.get();
  return !b || b->CanClaim(pixels, inputBytes, pixelsPerByte);
}

void IELoadNoteRefusal(const std::string& why) {
  if (TIELoadBudget* b = t_current.get()) b->Note(why + b->DataText());
}

void IELoadNoteRefusalUnlessNoted(const std::string& why) {
  TIELoadBudget* b = t_current.get();
  if (b && b->Message().empty()) b->Note(why + b->DataText());
}

bool IELoadRefused() {
  TIELoadBudget* b = t_current.get();
  return b && b->Refused();
}

int64_t IELoadMemoryLeft() {
  TIELoadBudget* b = t_current.get();
  if (!b) return kUnlimited;
  if (b->Refused()) return 0;
  return std::max<int64_t>(b->MemoryLimit() - b->fBytes.load(std::memory_order_relaxed), 0);
}

std::string IELoadLastRefusal() { return t_lastRefusal; }

TIELoadPrecharged::TIELoadPrecharged() { ++t_precharged; }
TIELoadPrecharged::~TIELoadPrecharged() { --t_precharged; }

TIELoadBudgetCounters IELoadBudgetCounters() {
  TIELoadBudgetCounters c;
  c.LoadsOpened = g_counters.loads.load(std::memory_order_relaxed);
  c.BytesCharged = g_counters.bytes.load(std::memory_order_relaxed);
  c.WorkCharged = g_counters.work.load(std::memory_order_relaxed);
  c.PixelsClaimed = g_counters.claimed.load(std::memory_order_relaxed);
  c.RefusedCharges = g_counters.refused.load(std::memory_order_relaxed);
  c.PeakLoadBytes = g_counters.peakBytes.load(std::memory_order_relaxed);
  c.PeakLoadWork = g_counters.peakWork.load(std::memory_order_relaxed);
  return c;
}

void IEResetLoadBudgetCounters() {
  for (std::atomic<uint64_t>* c : {&g_counters.loads, &g_counters.bytes, &g_counters.work, &g_counters.claimed,
                                   &g_counters.refused, &g_counters.peakBytes, &g_counters.peakWork})
    c->store(0, std::memory_order_relaxed);
}

bool IELoadClaimSmallFileImage(int64_t pixels, int64_t heldBytes, int64_t inputBytes) {
  if (TIELoadBudget* b = t_current.get()) return b->CanClaimSmall(pixels, heldBytes, inputBytes, true);
  return SmallFileFits(inputBytes, 0, heldBytes, [](const std::string&) {});
}

bool IELoadCanClaimSmallFileImage(int64_t pixels, int64_t heldBytes, int64_t inputBytes) {
  if (TIELoadBudget* b = t_current.get()) return b->CanClaimSmall(pixels, heldBytes, inputBytes, false);
  return SmallFileFits(inputBytes, 0, heldBytes, [](const std::string&) {});
}
