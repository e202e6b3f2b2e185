// The TWAIN protocol as the acquisition code speaks it: the 1.9 structures
// (our own declarations, packed on 2 bytes; those holding a handle or a
// pointer grow on 64-bit, so sizes come from sizeof), the constants used, the
// global-memory blocks that carry containers, the message queue through which
// a source notifies the application, and the loading of a source manager.
// The source manager itself (over SANE) is in twainsane.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

using TW_UINT16 = uint16_t;
using TW_UINT32 = uint32_t;
using TW_INT16 = int16_t;
using TW_INT32 = int32_t;
using TW_BOOL = uint16_t;
using TW_HANDLE = void*;
using TW_MEMREF = void*;

#pragma pack(push, 2)
struct TW_FIX32 {
  TW_INT16 Whole;
  TW_UINT16 Frac;
};

struct TW_VERSION {
  TW_UINT16 MajorNum;
  TW_UINT16 MinorNum;
  TW_UINT16 Language;
  TW_UINT16 Country;
  char Info[34];
};

struct TW_IDENTITY {
  TW_UINT32 Id;
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor;
  TW_UINT16 ProtocolMinor;
  TW_UINT32 SupportedGroups;
  char Manufacturer[34];
  char ProductFamily[34];
  char ProductName[34];
};

struct TW_USERINTERFACE {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent;
};

struct TW_PENDINGXFERS {
  TW_UINT16 Count;
  TW_UINT32 EOJ;
};

struct TW_CAPABILITY {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  TW_HANDLE hContainer;
};

struct TW_ONEVALUE {
  TW_UINT16 ItemType;
  TW_UINT32 Item;
};

struct TW_RANGE {
  TW_UINT16 ItemType;
  TW_UINT32 MinValue;
  TW_UINT32 MaxValue;
  TW_UINT32 StepSize;
  TW_UINT32 DefaultValue;
  TW_UINT32 CurrentValue;
};

struct TW_STATUS {
  TW_UINT16 ConditionCode;
  TW_UINT16 Reserved;
};

// The source's own words for a status (DAT_STATUSUTF8): the source allocates
// UTF8string (TWGlobalAlloc, Size bytes with the terminating zero) and the
// application frees it.
struct TW_STATUSUTF8 {
  TW_STATUS Status;
  TW_UINT32 Size;
  TW_HANDLE UTF8string;
};

struct TW_EVENT {
  TW_MEMREF pEvent;
  TW_UINT16 TWMessage;
};

struct TW_CUSTOMDSDATA {
  TW_UINT32 InfoLength;
  TW_HANDLE hData;
};

struct TW_FRAME {
  TW_FIX32 Left;
  TW_FIX32 Top;
  TW_FIX32 Right;
  TW_FIX32 Bottom;
};

struct TW_IMAGELAYOUT {
  TW_FRAME Frame;
  TW_UINT32 DocumentNumber;
  TW_UINT32 PageNumber;
  TW_UINT32 FrameNumber;
};

struct TW_IMAGEINFO {
  TW_FIX32 XResolution;
  TW_FIX32 YResolution;
  TW_INT32 ImageWidth;
  TW_INT32 ImageLength;
  TW_INT16 SamplesPerPixel;
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
};

struct TW_SETUPMEMXFER {
  TW_UINT32 MinBufSize;
  TW_UINT32 MaxBufSize;
  TW_UINT32 Preferred;
};

struct TW_MEMORY {
  TW_UINT32 Flags;
  TW_UINT32 Length;
  TW_MEMREF TheMem;
};

struct TW_IMAGEMEMXFER {
  TW_UINT16 Compression;
  TW_UINT32 BytesPerRow;
  TW_UINT32 Columns;
  TW_UINT32 Rows;
  TW_UINT32 XOffset;
  TW_UINT32 YOffset;
  TW_UINT32 BytesWritten;
  TW_MEMORY Memory;
};

struct TW_SETUPFILEXFER {
  char FileName[256];
  TW_UINT16 Format;
  TW_INT16 VRefNum;
};
#pragma pack(pop)

// Fixed headers of the containers (the item list follows).
constexpr size_t TW_ONEVALUE_SIZE = 6;
constexpr size_t TW_ENUMERATION_HEADER = 14;
constexpr size_t TW_ARRAY_HEADER = 6;
constexpr size_t TW_RANGE_SIZE = 22;
static_assert(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY is 156 bytes");
static_assert(sizeof(TW_ONEVALUE) == TW_ONEVALUE_SIZE, "TW_ONEVALUE is 6 bytes");
static_assert(sizeof(TW_RANGE) == TW_RANGE_SIZE, "TW_RANGE is 22 bytes");
static_assert(sizeof(TW_IMAGELAYOUT) == 28, "TW_IMAGELAYOUT is 28 bytes");

// Data groups, argument types and messages.
enum : TW_UINT32 { DG_CONTROL = 1, DG_IMAGE = 2 };
enum : TW_UINT16 {
  DAT_CAPABILITY = 1,
  DAT_EVENT = 2,
  DAT_IDENTITY = 3,
  DAT_PARENT = 4,
  DAT_PENDINGXFERS = 5,
  DAT_SETUPMEMXFER = 6,
  DAT_SETUPFILEXFER = 7,
  DAT_STATUS = 8,
  DAT_USERINTERFACE = 9,
  DAT_CUSTOMDSDATA = 12,
  DAT_STATUSUTF8 = 0x0026,
  DAT_IMAGEINFO = 0x0101,
  DAT_IMAGELAYOUT = 0x0102,
  DAT_IMAGEMEMXFER = 0x0103,
  DAT_IMAGENATIVEXFER = 0x0104,
  DAT_IMAGEFILEXFER = 0x0105,
};
enum : TW_UINT16 {
  MSG_NULL = 0,
  MSG_GET = 1,
  MSG_GETCURRENT = 2,
  MSG_GETDEFAULT = 3,
  MSG_GETFIRST = 4,
  MSG_GETNEXT = 5,
  MSG_SET = 6,
  MSG_RESET = 7,
  MSG_XFERREADY = 0x0101,
  MSG_CLOSEDSREQ = 0x0102,
  MSG_CLOSEDSOK = 0x0103,
  MSG_OPENDSM = 0x0301,
  MSG_CLOSEDSM = 0x0302,
  MSG_OPENDS = 0x0401,
  MSG_CLOSEDS = 0x0402,
  MSG_DISABLEDS = 0x0501,
  MSG_ENABLEDS = 0x0502,
  MSG_ENABLEDSUIONLY = 0x0503,
  MSG_PROCESSEVENT = 0x0601,
  MSG_ENDXFER = 0x0701,
};
// Return codes.
enum : TW_UINT16 {
  TWRC_SUCCESS = 0,
  TWRC_FAILURE = 1,
  TWRC_CHECKSTATUS = 2,
  TWRC_CANCEL = 3,
  TWRC_DSEVENT = 4,
  TWRC_NOTDSEVENT = 5,
  TWRC_XFERDONE = 6,
  TWRC_ENDOFLIST = 7,
};
// Condition codes (DAT_STATUS).
enum : TW_UINT16 {
  TWCC_SUCCESS = 0,
  TWCC_BUMMER = 1,
  TWCC_LOWMEMORY = 2,
  TWCC_NODS = 3,
  TWCC_MAXCONNECTIONS = 4,
  TWCC_OPERATIONERROR = 5,
  TWCC_BADCAP = 6,
  TWCC_BADPROTOCOL = 9,
  TWCC_BADVALUE = 10,
  TWCC_SEQERROR = 11,
  TWCC_BADDEST = 12,
  TWCC_CAPUNSUPPORTED = 13,
  TWCC_CAPBADOPERATION = 14,
  TWCC_CAPSEQERROR = 15,
  TWCC_DENIED = 16,
  TWCC_FILEEXISTS = 17,
  TWCC_FILENOTFOUND = 18,
  TWCC_NOTEMPTY = 19,
  TWCC_PAPERJAM = 20,
  TWCC_PAPERDOUBLEFEED = 21,
};
// Container types and item types.
enum : TW_UINT16 { TWON_ARRAY = 3, TWON_ENUMERATION = 4, TWON_ONEVALUE = 5, TWON_RANGE = 6, TWON_DONTCARE16 = 0xFFFF };
enum : TW_UINT16 {
  TWTY_INT8 = 0,
  TWTY_INT16 = 1,
  TWTY_INT32 = 2,
  TWTY_UINT8 = 3,
  TWTY_UINT16 = 4,
  TWTY_UINT32 = 5,
  TWTY_BOOL = 6,
  TWTY_FIX32 = 7,
  TWTY_FRAME = 8,
  TWTY_STR32 = 9,
  TWTY_STR64 = 10,
  TWTY_STR128 = 11,
  TWTY_STR255 = 12,
};
// Byte size of one item of a type; 0 for an unknown type.
size_t TWItemSize(TW_UINT16 ItemType);

// Capabilities.
enum : TW_UINT16 {
  CAP_CUSTOMBASE = 0x8000,
  CAP_CAPTION = 0x1001,
  CAP_FEEDERENABLED = 0x1002,
  CAP_FEEDERLOADED = 0x1003,
  CAP_AUTOFEED = 0x1007,
  CAP_INDICATORS = 0x100B,
  CAP_PAPERDETECTABLE = 0x100D,
  CAP_DUPLEX = 0x1012,
  CAP_DUPLEXENABLED = 0x1013,
  ICAP_COMPRESSION = 0x0100,
  ICAP_PIXELTYPE = 0x0101,
  ICAP_UNITS = 0x0102,
  ICAP_XFERMECH = 0x0103,
  ICAP_AUTOBRIGHT = 0x1100,
  ICAP_BRIGHTNESS = 0x1101,
  ICAP_CONTRAST = 0x1103,
  ICAP_FILTER = 0x1106,
  ICAP_GAMMA = 0x1108,
  ICAP_HIGHLIGHT = 0x110A,
  ICAP_ORIENTATION = 0x1110,
  ICAP_PHYSICALWIDTH = 0x1111,
  ICAP_PHYSICALHEIGHT = 0x1112,
  ICAP_SHADOW = 0x1113,
  ICAP_XRESOLUTION = 0x1118,
  ICAP_YRESOLUTION = 0x1119,
  ICAP_PIXELFLAVOR = 0x111F,
  ICAP_PLANARCHUNKY = 0x1120,
  ICAP_ROTATION = 0x1121,
  ICAP_SUPPORTEDSIZES = 0x1122,
  ICAP_THRESHOLD = 0x1123,
  ICAP_XSCALING = 0x1124,
  ICAP_YSCALING = 0x1125,
  ICAP_BITDEPTH = 0x112B,
  ICAP_UNDEFINEDIMAGESIZE = 0x112D,
  ICAP_AUTODISCARDBLANKPAGES = 0x1134,
  ICAP_AUTOMATICBORDERDETECTION = 0x1150,
  ICAP_AUTOMATICDESKEW = 0x1151,
  ICAP_AUTOMATICROTATE = 0x1152,
};
enum : TW_UINT16 { TWPF_CHOCOLATE = 0, TWPF_VANILLA = 1 };
enum : TW_UINT16 { TWPT_BW = 0, TWPT_GRAY = 1, TWPT_RGB = 2 };
enum : TW_UINT16 { TWSX_NATIVE = 0, TWSX_FILE = 1, TWSX_MEMORY = 2 };
enum : TW_UINT16 { TWFF_TIFF = 0, TWFF_PICT = 1, TWFF_BMP = 2, TWFF_JFIF = 4, TWFF_TIFFMULTI = 7 };
enum : TW_UINT32 { TWMF_APPOWNS = 1, TWMF_HANDLE = 8, TWMF_POINTER = 0x10 };
constexpr TW_UINT32 TWON_DONTCARE32 = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Global memory: movable blocks of a known size. A handle is opaque; the
// bytes are reached through TWGlobalLock. GHND blocks start zero-filled (all
// blocks do here). Every call accepts a null or foreign handle safely.
constexpr uint32_t GHND = 0x0042;
TW_HANDLE TWGlobalAlloc(uint32_t Flags, size_t Size);
void* TWGlobalLock(TW_HANDLE h);
bool TWGlobalUnlock(TW_HANDLE h);
// Frees the block; nullptr afterwards (a null handle is ignored).
TW_HANDLE TWGlobalFree(TW_HANDLE h);
// The block's size in bytes, 0 for a null or unknown handle.
size_t TWGlobalSize(TW_HANDLE h);

// ---------------------------------------------------------------------------
// Windows and messages. A window here is a proxy handle that stands for the
// application window given at creation (a QWidget* or null, never touched
// here). Messages go to the calling thread's queue.
struct TWMsg {
  TW_HANDLE hwnd = nullptr;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};
constexpr uint32_t WM_QUIT = 0x0012;
// The message through which a source notifies the application: wParam holds
// the TWAIN message (MSG_XFERREADY...), lParam the source's Id.
constexpr uint32_t WM_TWAIN_SOURCE = 0x8000 + 0x0EE0;

TW_HANDLE TWCreateProxyWindow(void* Parent);
bool TWIsWindow(TW_HANDLE h);
void TWDestroyWindow(TW_HANDLE h);
void TWEnableWindow(TW_HANDLE h, bool Enable);
bool TWIsWindowEnabled(TW_HANDLE h);
// The application window the proxy stands for (null for a foreign handle).
void* TWProxyParent(TW_HANDLE h);
void TWPostMessage(TW_HANDLE hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
void TWPostQuitMessage(int ExitCode);
// Takes the first waiting message of this thread's queue; false when none.
// Pending application events are processed first on the GUI thread, so a
// quit request arrives as WM_QUIT.
bool TWPeekMessage(TWMsg& Msg, bool Remove);
// Number of messages waiting in this thread's queue.
size_t TWQueuedMessageCount();

// Hooks the user interface registers: disabling the application's other
// windows while a source is enabled (an opaque list comes back), enabling them
// again, and the active window kept across a session. Without hooks nothing
// happens.
struct TTwainWindowHooks {
  std::function<void*(TW_HANDLE except)> DisableTaskWindows;
  std::function<void(void* list)> EnableTaskWindows;
  std::function<void*()> GetActiveWindow;
  std::function<void(void* window)> SetActiveWindow;
};
void SetTwainWindowHooks(const TTwainWindowHooks& hooks);
const TTwainWindowHooks& TwainWindowHooks();

// ---------------------------------------------------------------------------
// A loaded source manager: the library handle of the session's persistent
// record. DSM_Entry takes the triplets.
class TTwainLibrary {
public:
  virtual ~TTwainLibrary() = default;
  // False models a library without a DSM_Entry.
  virtual bool HasEntry() const { return true; }
  virtual TW_UINT16 DSM_Entry(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT,
                              TW_UINT16 MSG, void* pData) = 0;
};

// Loads a source manager: the SANE stand-in by default (nullptr when SANE
// cannot start), or what the loader set by tests makes. The caller frees it
// with TWFreeSourceManager.
TTwainLibrary* TWLoadSourceManager();
void TWFreeSourceManager(TTwainLibrary* Library);
// Replaces the loader (an empty function restores the SANE stand-in).
void SetTwainSourceManagerLoader(std::function<TTwainLibrary*()> Loader);
