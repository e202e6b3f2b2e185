// One budget per load: the guard that every image-sized allocation and every
// long decode made for outside input is charged to.
//
// A load (a file, a stream, a clipboard item, a scanner page) opens ONE budget
// with a TIELoadScope, sized from the bytes of input that can carry pixels
// times the codec's largest expansion (IELoadExpansionOf in core/zodizevi.h
// keeps the one table of expansions). Everything the load fans out into (pages, frames,
// layers, tiles, thumbnails, previews, palette items and their temporary
// storage) charges that same budget: a scope opened while another is open on
// the thread joins it, so a page read by a nested load costs the outer one.
//
// Who charges, without the reader asking:
//   - the aligned allocator: every block of 64 KB or more (codec buffers, the
//     pixels of bitmaps held in memory);
//   - TIEBitmap's storage in any location (memory, temporary file, platform
//     bitmap) and, as work, the pixels of every image it allocates;
//   - the thumbnail view's image list: each image written to its store;
//   - nobody claims for the reader: IEInputClaim (core/zodizevi.h) claims the
//     pixels of each image, page, frame or canvas the reader makes, once,
//     against the load's bytes, so parts that share their data, and parts
//     that each lean on the 1-megapixel floor, add up (the floor is per
//     load, not per part). IEInputCanHold only asks, and claims nothing.
// A charge over budget fails the allocation it stands for (the reader sees
// the allocation fail, as on a full memory) and marks the load refused; every
// later charge of that load fails too, and the load frame ends the load with
// the budget's message, leaving the caller's previous image as it was.
//
// For reader authors:
//   - Nothing to do for memory: allocate through TIEBitmap or AlignedAlloc.
//   - Work that allocates nothing per step (decoding many blocks into one
//     buffer, playing metafile records, decoding a JPEG that is then thrown
//     away) is charged with IELoadChargeWork(units): one unit per decoded
//     pixel, or per pixel a record paints. When it returns false, stop and
//     fail the read: the load is over budget.
//   - A long loop may poll IELoadRefused() to stop early.
//   - A loader that hands on the frames of a video one by one opens a
//     TIELoadPart for each frame: a frame is bounded, not their count.
//   - A reader run outside the I/O component (a fuzz target, a tool) opens
//     its own scope:  TIELoadScope load(bytesOfInput, IELoadExpansionOf(fmt));
//   - A worker thread a load fans out to joins it:
//       auto load = IECurrentLoad();            // on the loading thread
//       ... TIELoadJoin join(load);            // first thing on the worker
//     (TIEThreadPool does this for the threads added to it.)
//
// Without an open load nothing is limited (editing, processing), but the
// counters still count what loads charge. The counters hold in every build,
// sanitizers included: tests assert on them instead of on resident memory.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

// Pixels any load may have without data to back them: a legal tiny image
// needs none. Once per load.
constexpr int64_t IELoadFloorPixels = int64_t{1} << 20;
// Bytes of memory (cumulative: a block freed and asked again counts again) a
// load may charge per pixel of its allowance: the widest pixel (16 bytes)
// held a few times over (the decode, a conversion, the copy handed over).
constexpr int64_t IELoadBytesPerPixel = 64;
// Pixels one byte of a video file may become: a still video's repeated
// frame, 1280x720 from a few dozen bytes (the expansion table's entry for
// media, which the media libraries' own frame bound uses too).
constexpr int64_t IELoadMediaPixelsPerByte = 8192;
// A file of up to IELoadSmallFileBytes may make images of up to
// IELoadSmallFileImageBytes (as the program holds them) however few of its
// bytes carry them: with the codecs whose smallest code has no floor (JPEG
// 2000, arithmetic-coded JPEG) an encoder writes a flat image (one colour,
// a blank page) of a hundred megapixels in a few hundred bytes, and such a
// file is ordinary. What the images of a larger file may be stays what its
// bytes can hold; a flat 30000 x 30000 image is more than a small file may
// make, whatever it is coded in.
constexpr int64_t IELoadSmallFileBytes = int64_t{64} << 10;
constexpr int64_t IELoadSmallFileImageBytes = int64_t{512} << 20;
// Units of work a load may charge per pixel of its allowance.
constexpr int64_t IELoadWorkPerPixel = 16;
// How often the images a load claims may add up to what its bytes can hold:
// one set of bytes may honestly give more than one image (a camera file's
// sensor data and the picture made of it, an image and its own thumbnail).
constexpr int64_t IELoadClaimSlack = 2;

class TIELoadBudget;

// Opens the budget of one load on this thread, or joins the one open.
class TIELoadScope {
public:
  // dataBytes: bytes of input that can carry pixels (the file or stream from
  // where the load starts; negative when unknown: then only the counters and
  // the pixel limit judge). pixelsPerByte: the largest number of pixels one
  // of those bytes can become under the format's codecs. The allowance is
  // max(IELoadFloorPixels, dataBytes x pixelsPerByte) pixels.
  TIELoadScope(int64_t dataBytes, int64_t pixelsPerByte);
  ~TIELoadScope();
  TIELoadScope(const TIELoadScope&) = delete;
  TIELoadScope& operator=(const TIELoadScope&) = delete;

  // True when this scope opened the budget (the outermost scope of the load).
  bool Opened() const { return fOpened; }
  // A charge of this load was refused: the load must fail.
  bool Refused() const;
  // Why the load was refused; else why the last size check it made was
  // refused by the budget (the reader may have gone on without that image);
  // else empty.
  std::string Message() const;
  // What the load has charged so far.
  int64_t ChargedBytes() const;
  int64_t ChargedWork() const;
  int64_t ClaimedPixels() const;

private:
  std::shared_ptr<TIELoadBudget> fBudget;
  std::shared_ptr<TIELoadBudget> fPrevious;
  bool fOpened = false;
};

// The load open on this thread (null when none), to hand to a worker.
std::shared_ptr<TIELoadBudget> IECurrentLoad();
// Makes `load` the current one of this thread while it lives (a worker that
// a load fans out to). A null load leaves the thread without one.
class TIELoadJoin {
public:
  explicit TIELoadJoin(std::shared_ptr<TIELoadBudget> load);
  ~TIELoadJoin();
  TIELoadJoin(const TIELoadJoin&) = delete;
  TIELoadJoin& operator=(const TIELoadJoin&) = delete;

private:
  std::shared_ptr<TIELoadBudget> fPrevious;
};

// One part of the current load that is bounded by itself: the memory and
// work this thread charges while it lives count against the load's limits
// as any charge does, and are given back when it ends (unless the load was
// refused). A load that streams out many such parts one after the other (the
// frames of a video, each handed on before the next is decoded) is then
// bounded by its largest part, not by how many it has. Claims, and charges
// made outside the part or by other threads, stay with the load. A part
// opened inside another, or without a load, is the outer one's (or none).
class TIELoadPart {
public:
  TIELoadPart();
  ~TIELoadPart();
  TIELoadPart(const TIELoadPart&) = delete;
  TIELoadPart& operator=(const TIELoadPart&) = delete;

private:
  friend bool IELoadChargeMemory(int64_t bytes);
  friend bool IELoadChargeWork(int64_t units);
  std::shared_ptr<TIELoadBudget> fBudget;  // null: not the thread's open part
  int64_t fBytes = 0, fWork = 0;           // what it charged
};

// Charges to the current load; true when within its budget or when no load
// is open. A false charge marks the load refused.
bool IELoadChargeMemory(int64_t bytes);
bool IELoadChargeWork(int64_t units);
// Claims the pixels of one image the load makes, whose data is
// inputBytes (negative: unknown) of the load, each able to become
// pixelsPerByte pixels: true while the images claimed by the load add up to
// at most IELoadClaimSlack x max(floor, bytes x pixelsPerByte), where bytes is
// the larger of the load's bytes and inputBytes (data decompressed by a
// container). Claims made with different expansions add up by the share of
// that limit each one takes (half the limit at one expansion and half at
// another fill the load). A refused claim is not added and does not refuse the load: the
// caller decides (a canvas may shrink to what its frames reach).
bool IELoadClaimPixels(int64_t pixels, int64_t inputBytes, int64_t pixelsPerByte);
// Whether IELoadClaimPixels with the same arguments would succeed now; claims
// nothing (a refusal is kept as the load's last size refusal).
bool IELoadCanClaimPixels(int64_t pixels, int64_t inputBytes, int64_t pixelsPerByte);
// Claims an image of a small file (IELoadSmallFileBytes) that its data
// cannot hold at the codec's expansion, of `pixels` held in `heldBytes`:
// true when the load's bytes (without a load, `inputBytes`) are at most
// IELoadSmallFileBytes and the images so claimed add up to at most
// IELoadSmallFileImageBytes; the load's allowance then covers their pixels.
// Otherwise nothing is claimed and the reason is noted (IELoadNoteRefusal).
bool IELoadClaimSmallFileImage(int64_t pixels, int64_t heldBytes, int64_t inputBytes);
// Whether that claim would succeed now; claims nothing (a refusal is noted).
bool IELoadCanClaimSmallFileImage(int64_t pixels, int64_t heldBytes, int64_t inputBytes);
// A reader's own bound refused what the current load's data asked for:
// `why` becomes the load's Message unless its budget refuses it, so that the
// user of a load that fails reads why. The load itself is not refused (a
// container may go on without the part) and no charge is counted.
void IELoadNoteRefusal(const std::string& why);
// The same for a container whose part failed: noted only while the load has
// no reason yet, so that the part's own reader's (a cut-short image, a
// limit crossed) stays the load's.
void IELoadNoteRefusalUnlessNoted(const std::string& why);
// The current load is refused (false without a load).
bool IELoadRefused();
// Bytes of memory the current load may still charge (INT64_MAX without a
// load): for reserving ahead, which is no charge.
int64_t IELoadMemoryLeft();
// The Message of the last load opened on this thread, once it ended, kept
// until the next one opens ("" when its budget refused nothing).
std::string IELoadLastRefusal();

// While it lives, the memory charges of this thread are not made: the
// caller has charged the whole of what it allocates (a bitmap's storage
// charges its size once, whatever the allocator below it does).
class TIELoadPrecharged {
public:
  TIELoadPrecharged();
  ~TIELoadPrecharged();
  TIELoadPrecharged(const TIELoadPrecharged&) = delete;
  TIELoadPrecharged& operator=(const TIELoadPrecharged&) = delete;
};

// Process-wide counters of every load's budget since the start (or the last
// reset), in every build.
struct TIELoadBudgetCounters {
  uint64_t LoadsOpened = 0;     // budgets opened (outermost scopes)
  uint64_t BytesCharged = 0;    // memory charged by all loads
  uint64_t WorkCharged = 0;     // work charged: pixels allocated or decoded, records played
  uint64_t PixelsClaimed = 0;   // pixels the size checks let through within loads
  uint64_t RefusedCharges = 0;  // charges and claims refused over a budget
  uint64_t PeakLoadBytes = 0;   // the most memory one load charged
  uint64_t PeakLoadWork = 0;    // the most work one load charged
};
TIELoadBudgetCounters IELoadBudgetCounters();
void IEResetLoadBudgetCounters();
