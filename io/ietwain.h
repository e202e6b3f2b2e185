// TWAIN acquisition: the settings object every I/O component owns
// (TIETWainParams), the session that runs one acquisition through a source
// manager's DSM_Entry (states 1 to 7, the modal loop, the TWAIN log), the
// capability containers and the image transfers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ielists.h"
#include "platform/base/component.h"
#include "platform/base/stream.h"
#include "platform/devices/twain.h"

class TIEBitmap;
class TIOParamsVals;
struct TIOProgressRecord;

// The persistent TWAIN record: keeps the source manager loaded and the proxy
// window alive between sessions; only IETW_FreeResources releases them.
struct TIETWPersistent {
  TTwainLibrary* DSMLibrary = nullptr;  // the library handle
  bool DSMEntry = false;                // its DSM_Entry was found
  TW_HANDLE ProxyWindow = nullptr;
};

// The window of a component's nearest windowed owner; the user interface
// registers it (IEFindHandle). Without it components have no window. A plain
// function held atomically: the interface may register it again while a
// worker's component reads it (a component's settings ask it as they go).
using TIETWainFindWindow = void* (*)(TComponent*);
extern std::atomic<TIETWainFindWindow> IETWainFindWindow;
// The window IETWainFindWindow gives for a component, or none.
void* IETWainWindowOf(TComponent* component);

class TIETWainParams : public TObject {
public:
  explicit TIETWainParams(TComponent* Owner);
  ~TIETWainParams() override;
  TIETWainParams(const TIETWainParams&) = delete;
  TIETWainParams& operator=(const TIETWainParams&) = delete;

  void ResetParams();
  TComponent* Owner() const { return fOwner; }

  // ---- Sources ----
  int32_t SourceCount();
  std::string GetSourceName(int32_t Index);
  int32_t SelectedSource() const { return fSelectedSource; }
  void SetSelectedSource(int32_t v);

  // ---- Settings read without a fetch ----
  bool VisibleDialog = true;
  bool ShowSettingsOnly = false;
  bool BufferedTransfer = true;
  bool UseMemoryPointer = true;
  bool UndefinedImageSize = false;
  bool AcquireFrameEnabled = false;
  bool CompatibilityMode = false;
  bool FileTransfer() const { return fFileTransfer; }
  void SetFileTransfer(bool v) { fFileTransfer = v; }
  std::string AppVersionInfo, AppManufacturer, AppProductFamily, AppProductName;
  uint16_t Language = 0xFFFF;
  uint16_t Country = 1;
  int32_t LastError = 0;
  std::string LastErrorStr;
  // While a buffered transfer runs: the rows at the top of the image being
  // filled that have arrived (the image may already hold more rows, not
  // written yet). A live preview shows these.
  int32_t AcquiredRows = 0;

  // ---- Capabilities (reading any of them fetches them once) ----
  TIEDoubleList& XResolution() { return (Fetch(), fXResolution); }
  TIEDoubleList& YResolution() { return (Fetch(), fYResolution); }
  TIEDoubleList& XScaling() { return (Fetch(), fXScaling); }
  TIEDoubleList& YScaling() { return (Fetch(), fYScaling); }
  TIEDoubleList& Contrast() { return (Fetch(), fContrast); }
  TIEDoubleList& Brightness() { return (Fetch(), fBrightness); }
  TIEDoubleList& Threshold() { return (Fetch(), fThreshold); }
  TIEDoubleList& Rotation() { return (Fetch(), fRotation); }
  TIEIntegerList& PixelType() { return (Fetch(), fPixelType); }
  TIEIntegerList& BitDepth() { return (Fetch(), fBitDepth); }
  TIEIntegerList& Orientation() { return (Fetch(), fOrientation); }
  TIEIntegerList& StandardSize() { return (Fetch(), fStandardSize); }
  double Gamma() { return (Fetch(), fGamma); }
  double PhysicalHeight() { return (Fetch(), fPhysicalHeight); }
  double PhysicalWidth() { return (Fetch(), fPhysicalWidth); }
  bool FeederEnabled() { return (Fetch(), fFeederEnabled); }
  void SetFeederEnabled(bool v) { fFeederEnabled = v; }
  bool AutoFeed() { return (Fetch(), fAutoFeed); }
  void SetAutoFeed(bool v) { fAutoFeed = v; }
  bool DuplexEnabled() { return (Fetch(), fDuplexEnabled); }
  void SetDuplexEnabled(bool v) { fDuplexEnabled = v; }
  bool FeederLoaded() { return (Fetch(), fFeederLoaded); }
  bool DuplexSupported() { return (Fetch(), fDuplexSupported); }
  bool PaperDetectable() { return (Fetch(), fPaperDetectable); }
  bool ProgressIndicators() { return (Fetch(), fProgressIndicators); }
  void SetProgressIndicators(bool v) { fProgressIndicators = v; }
  bool AutoDeskew() { return (Fetch(), fAutoDeskew); }
  void SetAutoDeskew(bool v) { fAutoDeskew = v; }
  bool AutoBorderDetection() { return (Fetch(), fAutoBorderDetection); }
  void SetAutoBorderDetection(bool v) { fAutoBorderDetection = v; }
  bool AutoBright() { return (Fetch(), fAutoBright); }
  void SetAutoBright(bool v) { fAutoBright = v; }
  bool AutoRotate() { return (Fetch(), fAutoRotate); }
  void SetAutoRotate(bool v) { fAutoRotate = v; }
  int32_t AutoDiscardBlankPages() { return (Fetch(), fAutoDiscardBlankPages); }
  void SetAutoDiscardBlankPages(int32_t v) { fAutoDiscardBlankPages = v; }
  uint8_t Filter() { return (Fetch(), fFilter); }
  void SetFilter(uint8_t v) { fFilter = v; }
  double Highlight() { return (Fetch(), fHighlight); }
  void SetHighlight(double v) { fHighlight = v; }
  double Shadow() { return (Fetch(), fShadow); }
  void SetShadow(double v) { fShadow = v; }
  double AcquireFrame(int i) { return (Fetch(), (i >= 0 && i < 4) ? fAcquireFrame[i] : 0.0); }
  void SetAcquireFrame(int i, double v) {
    if (i >= 0 && i < 4) fAcquireFrame[i] = v;
  }

  // The source's saved settings (DAT_CUSTOMDSDATA), kept after OK.
  TMemoryStream SourceSettings;
  TIETWPersistent Globals;

  // Capability fetch state, for the session.
  bool CapabilitiesValid() const { return fCapabilitiesValid; }
  void SetCapabilitiesValid(bool v) { fCapabilitiesValid = v; }
  // The lists whose send flags a fetch saves and clears.
  std::vector<TIEList*> CapabilityLists();
  // The owner's window, parent of every TWAIN window (null without one).
  void* OwnerWindow() const;

  // Raw fields for the session (no fetch).
  TIEDoubleList fXResolution, fYResolution, fXScaling, fYScaling, fContrast, fBrightness, fThreshold, fRotation;
  TIEIntegerList fPixelType, fBitDepth, fOrientation, fStandardSize;
  double fGamma = 2.2, fPhysicalHeight = 0, fPhysicalWidth = 0;
  bool fFeederEnabled = false, fAutoFeed = false, fDuplexEnabled = false, fFeederLoaded = false;
  bool fDuplexSupported = false, fPaperDetectable = false, fProgressIndicators = true;
  bool fAutoDeskew = false, fAutoBorderDetection = false, fAutoBright = false, fAutoRotate = false;
  int32_t fAutoDiscardBlankPages = -2;
  uint8_t fFilter = 0;
  double fHighlight = -1, fShadow = -1;
  double fAcquireFrame[4] = {0, 0, 0, 0};
  std::vector<TW_IDENTITY> fSourceList;
  bool fSourceListFilled = false;

private:
  void Fetch();
  TComponent* fOwner;
  bool fOwnerIsMulti;
  int32_t fSelectedSource = 0;
  bool fFileTransfer = false;
  bool fCapabilitiesValid = false;
};

// The TWAIN log: off while the name is empty (the default); a missing file is
// created. Closed by VizidAdIOFree.
std::string IETWainLogFileName();
void SetIETWainLogFileName(const std::string& name);
void IETWainLog(const std::string& Msg);
void IETWainLogClose();

// The text of a TWAIN condition code ("Unknown Condition N" for others).
std::string IETWConditionText(int32_t Condition);

// FIX32 conversions: false (nothing written) for NaN or a value that does not
// fit 16.16.
bool IEDoubleToFix32(double x, TW_FIX32& f);
double IEFix32ToDouble(const TW_FIX32& f);

// ---------------------------------------------------------------------------
// The session record (one per acquisition, capability fetch or listing).
using TIETWCallback = std::function<void(TIEBitmap* Bitmap, TIOParamsVals*& Params)>;

struct TIETWSession {
  int State = 1;
  TTwainLibrary* Library = nullptr;
  bool HasEntry = false;
  TW_HANDLE ParentHandle = nullptr;
  TW_UINT16 ReturnCode = 0;
  TW_IDENTITY AppId{};
  TW_IDENTITY SourceId{};
  TW_USERINTERFACE UI{};
  bool NoUI = false;
  TW_PENDINGXFERS PendingXfers{};
  bool MultiImage = false;
  TIETWCallback Callback;
  bool Stop = false;
  TIETWainParams* Params = nullptr;
  TIOParamsVals* IOParams = nullptr;
  bool Native = false;
  int TransferMode = 0;  // 0 native, 1 buffered memory, 2 file
  bool ImageReceived = false;
  bool EndLoop = false;
  TIEBitmap* Bitmap = nullptr;
  TIOProgressRecord* Progress = nullptr;
  TIETWPersistent* Globals = nullptr;
  void* ActiveWindow = nullptr;
  void* ProxyParent = nullptr;
  TW_HANDLE Proxy = nullptr;
  bool Invert = false;
  bool SettingsOnly = false;
  bool Modal = false;
  bool InTransfer = false;
  void* DisabledWindows = nullptr;
  TW_IMAGEINFO ImageInfo{};
  bool SizeUnknown = false;  // the source sends strips of a length it does not know yet
};

// Initial values: state 1, the application identity of the family.
void IETW_InitSession(TIETWSession& S);

// ---- Session steps ----
TW_HANDLE CreateProxyWindow(TIETWSession& S);
void DestroyProxyWindow(TIETWSession& S, bool Force);
bool IETW_LoadSourceManager(TIETWSession& S);
bool IETW_UnloadSourceManager(TIETWSession& S, bool Force);
bool IETW_OpenSourceManager(TIETWSession& S, TW_HANDLE Window);
bool IETW_CloseSourceManager(TIETWSession& S, TW_HANDLE Window);
bool IETW_OpenSource(TIETWSession& S);
bool IETW_EnableSource(TIETWSession& S, TW_HANDLE Window);
bool IETW_DisableSource(TIETWSession& S);
bool IETW_CloseSource(TIETWSession& S);
bool IETW_AbortAllPendingXfers(TIETWSession& S);
bool IETW_SetCapabilities(TIETWSession& S);
void IETW_ModalEventLoop(TIETWSession& S);
bool IETW_MessageHook(TIETWSession& S, TWMsg& Msg);
void IETW_EmptyMessageQueue(TIETWSession& S);
void IETW_XferReady(TIETWSession& S);
// The image information step: in multi-image mode a new (empty) bitmap in
// Target; the pixels come with the transfer, as many rows as arrive. False
// ends the round.
bool IETW_ImageInfo(TIETWSession& S, std::unique_ptr<TIEBitmap>& Target);
// One memory strip into Bitmap at row YOffset; false (nothing written) when
// the strip does not fit the image or the DataSize bytes received.
bool CopyBuffer(TIETWSession& S, TIEBitmap* Bitmap, const TW_IMAGEMEMXFER& X, const uint8_t* Data, size_t DataSize,
                int64_t YOffset);
void IETW_XferReadyMulti(TIETWSession& S);

// ---- Triplets ----
bool IETW_DS(TIETWSession& S, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, void* Data);
bool IETW_Mgr(TIETWSession& S, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, void* Data);

// ---- Entry points ----
bool IETW_Acquire(TIEBitmap* Bitmap, bool MultiImage, TIETWainParams* Params, const TIETWCallback& Callback,
                  TIOParamsVals* IOParams, TIOProgressRecord* Progress, TIETWPersistent* Globals,
                  void* ParentWindow, bool NativePixelFormat);
// Fills Params' source list (sources with a name); false without a source manager.
bool IETW_GetSourceList(TIETWainParams* Params, TIETWPersistent* Globals, void* ParentWindow);
bool IETW_GetCapabilities(TIETWainParams* Params, bool SetFirst);
void IETW_FreeResources(TIETWPersistent* Globals, void* ParentWindow);

// ---- Capability containers ----
// The parsers take a container's bytes and size (source input: every length
// is checked against the block); false leaves the output cleared or as it was.
bool IETW_ParseFix32List(TIEDoubleList& List, TW_UINT16 Cap, TW_UINT16 ConType, const uint8_t* Data, size_t Size);
bool IETW_ParseUINT16List(TIEIntegerList& List, TW_UINT16 ConType, const uint8_t* Data, size_t Size);
bool IETW_ParseOneValue(TW_UINT16 ItemType, TW_UINT16 ConType, const uint8_t* Data, size_t Size, TW_UINT32& Item);
bool IETW_ParseOneFix32(TW_UINT16 ConType, const uint8_t* Data, size_t Size, double& Value);
bool IETW_ParseString(TW_UINT16 ConType, const uint8_t* Data, size_t Size, std::string& Text);
// The image layout's four edges (inches).
bool IETW_ParseImageLayout(const uint8_t* Data, size_t Size, double Frame[4]);

// GetCapability: MSG_GET into Cap (the caller frees Cap.hContainer).
bool GetCapability(TIETWSession& S, TW_CAPABILITY& Cap, TW_UINT16 CapId);
bool GetFix32asDouble(TIETWSession& S, TIEDoubleList& List, TW_UINT16 Cap);
bool GetOnFIX32asDouble(TIETWSession& S, TW_UINT16 Cap, double& Value);
bool GetUINT16asInteger(TIETWSession& S, TIEIntegerList& List, TW_UINT16 Cap);
bool GetOneBOOL(TIETWSession& S, TW_UINT16 Cap, bool& Value);
bool GetOneUINT16(TIETWSession& S, TW_UINT16 Cap, uint16_t& Value);
bool GetOneINT32(TIETWSession& S, TW_UINT16 Cap, int32_t& Value);
bool GetOneString(TIETWSession& S, TW_UINT16 Cap, std::string& Value);
bool SetOnBoolCapability(TIETWSession& S, bool Value, TW_UINT16 Cap);
bool SetOneUINT16Capability(TIETWSession& S, uint16_t Value, TW_UINT16 Cap);
bool SetOneINT32Capability(TIETWSession& S, int32_t Value, TW_UINT16 Cap);
bool SetOneDoubleAsFIX32Capability(TIETWSession& S, TW_UINT16 Cap, double Value);
bool SetIntegerAsUINT16Capability(TIETWSession& S, TIEIntegerList& List, TW_UINT16 Cap);
bool SetDoubleAsFIX32Capability(TIETWSession& S, TIEDoubleList& List, TW_UINT16 Cap);
bool GetAcquireFrame(TIETWSession& S, double Frame[4]);
bool SetAcquireFrame(TIETWSession& S, double Left, double Top, double Right, double Bottom);
void SetCustomDSData(TIETWSession& S);
void GetCustomDSData(TIETWSession& S);
