// The TWAIN source manager stand-in: one DSM_Entry taking the triplets, with
// every SANE scanner as a TWAIN source. SANE is reached through a narrow
// interface (TSaneInterface) that tests replace with a fake.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices/twain.h"

// SANE's status codes, values as in SANE.
enum TSaneStatus : int {
  ssGood = 0,
  ssUnsupported = 1,
  ssCancelled = 2,
  ssDeviceBusy = 3,
  ssInval = 4,
  ssEOF = 5,
  ssJammed = 6,
  ssNoDocs = 7,
  ssCoverOpen = 8,
  ssIOError = 9,
  ssNoMem = 10,
  ssAccessDenied = 11,
};
enum TSaneValueType : int { svBool = 0, svInt = 1, svFixed = 2, svString = 3, svButton = 4, svGroup = 5 };
enum TSaneUnitType : int { suNone = 0, suPixel = 1, suBit = 2, suMM = 3, suDPI = 4, suPercent = 5, suMicrosecond = 6 };
enum TSaneConstraintType : int { scNone = 0, scRange = 1, scWordList = 2, scStringList = 3 };
enum TSaneFrameType : int { sfGray = 0, sfRGB = 1, sfRed = 2, sfGreen = 3, sfBlue = 4 };
constexpr int kSaneCapSoftSelect = 1;
constexpr int kSaneCapInactive = 1 << 5;
constexpr int kSaneInfoInexact = 1;

struct TSaneDeviceInfo {
  std::string Name, Vendor, Model, Type;
};

struct TSaneOption {
  std::string Name, Title;
  int Type = svInt;
  int Unit = suNone;
  int Size = 4;  // bytes; a word array is Size / 4 words
  int Cap = kSaneCapSoftSelect;
  int Constraint = scNone;
  int32_t Min = 0, Max = 0, Quant = 0;  // range
  std::vector<int32_t> Words;           // word list
  std::vector<std::string> Strings;     // string list
  bool Active() const { return (Cap & kSaneCapInactive) == 0; }
  bool Settable() const { return (Cap & kSaneCapSoftSelect) != 0; }
};

// A value: words for Bool, Int and Fixed options (several for arrays), text
// for String options.
struct TSaneValue {
  std::vector<int32_t> Words;
  std::string Text;
};

struct TSaneParameters {
  int Format = sfGray;
  bool LastFrame = true;
  int32_t BytesPerLine = 0;
  int32_t PixelsPerLine = 0;
  int32_t Lines = 0;  // -1 when unknown
  int32_t Depth = 8;
};

class TSaneInterface {
public:
  virtual ~TSaneInterface() = default;
  virtual int Init() = 0;
  virtual void Exit() = 0;
  virtual int GetDevices(std::vector<TSaneDeviceInfo>& Devices) = 0;
  virtual int Open(const std::string& Name, void*& Handle) = 0;
  virtual void Close(void* Handle) = 0;
  // Option 0 is the count option; descriptors may change after a set.
  virtual int OptionCount(void* Handle) = 0;
  virtual bool GetOption(void* Handle, int Index, TSaneOption& Option) = 0;
  virtual int GetValue(void* Handle, int Index, TSaneValue& Value) = 0;
  // Info receives SANE's info bits (kSaneInfoInexact...).
  virtual int SetValue(void* Handle, int Index, const TSaneValue& Value, int& Info) = 0;
  virtual int Start(void* Handle) = 0;
  virtual int GetParameters(void* Handle, TSaneParameters& Params) = 0;
  virtual int Read(void* Handle, uint8_t* Buffer, int32_t MaxLength, int32_t& Length) = 0;
  virtual void Cancel(void* Handle) = 0;
};

// The interface over libsane.
std::shared_ptr<TSaneInterface> CreateLibSaneInterface();

// What the source's dialog shows and edits (values in the options' units).
struct TTwainSourceDialogData {
  std::string SourceName;
  bool SettingsOnly = false;  // OK and Cancel instead of Scan and Cancel
  std::vector<std::string> Modes;
  std::string Mode;
  std::vector<int32_t> Depths;
  int32_t Depth = 0;
  double ResolutionMin = 0, ResolutionMax = 0, Resolution = 0;  // dpi; 0 max: no resolution option
  std::vector<std::string> Sources;
  std::string Source;
  bool HasArea = false;
  double AreaMaxX = 0, AreaMaxY = 0;  // mm
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
};
// The dialog the user interface registers: true for Scan or OK. It is shown
// only on the GUI thread; elsewhere (or without one) a source behaves as if
// no dialog were asked for.
using TTwainSourceDialogProc = std::function<bool(TTwainSourceDialogData& Data)>;
void SetTwainSourceDialog(TTwainSourceDialogProc Proc);

// The source manager. Constructed over an interface, it calls Init at once
// (the load fails when that fails) and Exit when destroyed.
class TTwainSaneManager : public TTwainLibrary {
public:
  explicit TTwainSaneManager(std::shared_ptr<TSaneInterface> Sane);
  ~TTwainSaneManager() override;
  bool Started() const { return started_; }
  TW_UINT16 DSM_Entry(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                      void* pData) override;

  // The product names the sources get: vendor + " " + model cut to 33 bytes,
  // made unique with " (2)", " (3)"...
  static std::vector<std::string> SourceNames(const std::vector<TSaneDeviceInfo>& Devices);

  // The custom capability (CAP_CUSTOMBASE + index) of an open source's
  // option, 0 when it has none of that name.
  TW_UINT16 OptionCapability(TW_UINT32 SourceId, const std::string& Name) const;

  struct Source;

private:
  TW_UINT16 Manager(TW_IDENTITY* pOrigin, TW_UINT16 DAT, TW_UINT16 MSG, void* pData);
  TW_UINT16 SourceCall(Source& S, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, void* pData);
  TW_UINT16 Fail(Source* S, TW_UINT16 Condition);
  bool ListDevices();
  TW_UINT16 Capability(Source& S, TW_UINT16 MSG, TW_CAPABILITY* Cap);
  TW_UINT16 StandardCapability(Source& S, TW_UINT16 MSG, TW_CAPABILITY* Cap);
  TW_UINT16 ImageLayout(Source& S, TW_UINT16 MSG, TW_IMAGELAYOUT* Layout);
  // Transfers (twainsane_xfer.cpp).
  int StartPage(Source& S);
  int ReadPage(Source& S);
  TW_UINT16 PageError(Source& S, int Status);
  double Resolution(Source& S, bool X);
  TW_UINT16 ImageInfo(Source& S, TW_IMAGEINFO* Info);
  TW_UINT16 MemoryStrip(Source& S, TW_IMAGEMEMXFER* X);
  TW_UINT16 StreamStrip(Source& S, TW_IMAGEMEMXFER* X);
  std::vector<uint8_t> PageDIB(Source& S);
  TW_UINT16 NativeTransfer(Source& S, TW_HANDLE* Out);
  TW_UINT16 FileTransfer(Source& S);
  TW_UINT16 EndTransfer(Source& S, TW_UINT16 MSG, TW_PENDINGXFERS* P);
  TW_UINT16 SetupFile(Source& S, TW_UINT16 MSG, TW_SETUPFILEXFER* F);
  TW_UINT16 CustomData(Source& S, TW_UINT16 MSG, TW_CUSTOMDSDATA* Data);
  TW_UINT16 Enable(Source& S, TW_UINT16 MSG, TW_USERINTERFACE* UI);
  bool RunDialog(Source& S, bool SettingsOnly);

  std::shared_ptr<TSaneInterface> sane_;
  bool started_ = false;
  bool open_ = false;  // MSG_OPENDSM done
  TW_HANDLE parent_ = nullptr;
  std::vector<TSaneDeviceInfo> devices_;
  bool listed_ = false;
  std::vector<TW_IDENTITY> identities_;
  size_t nextIdentity_ = 0;
  TW_UINT16 managerCondition_ = TWCC_SUCCESS;
  std::map<TW_UINT32, std::unique_ptr<Source>> sources_;
};

// Option-level helpers of the source manager, exposed for tests.
// The container for a SANE option's constraint and current value: a range
// becomes TW_RANGE, a word or string list TW_ENUMERATION, anything else
// TW_ONEVALUE (Int INT32, Fixed FIX32 bit for bit, Bool BOOL, String STR255).
// Null for buttons, groups and word arrays.
TW_HANDLE TWSaneOptionContainer(const TSaneOption& Option, const TSaneValue& Value, TW_UINT16& ConType);
// The value a MSG_SET container asks for an option; false when the container
// does not fit the option (condition TWCC_BADVALUE).
bool TWSaneValueFromContainer(const TSaneOption& Option, TW_UINT16 ConType, TW_HANDLE Container,
                              TSaneValue& Value);
