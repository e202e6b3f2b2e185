// The TWAIN session: one acquisition from loading the source manager to
// closing it, with the modal loop that takes the source's notifications, and
// the TWAIN log.
#include "io/ietwain.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "core/ieprogress.h"
#include "platform/base/exceptions.h"

namespace {
// The writer is a local static, built at the first call, so a message logged during another
// object's static initialisation still finds it ready. The name, write and close functions below
// share this one object.
TIELogWriter& TwainLog() {
  static TIELogWriter log(true);
  return log;
}

// Digits are filled from the right, four bits at a time, and bits above the low 16 are dropped.
// For v = 0x1F the last place gets F, the one before it 1, and the first two keep their 0, giving
// "001F".
std::string Hex4(unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 15];
  return s;
}

// At most 33 bytes are copied into a field cleared beforehand, so the last byte stays zero and a
// longer name is cut instead of running past the field.
void CopyName(char (&dst)[34], const std::string& s) {
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, s.data(), std::min<size_t>(s.size(), 33));
}

// The length is bounded by the field, because a source may fill all 34 bytes and leave no
// terminator.
std::string NameOf(const char (&src)[34]) { return std::string(src, strnlen(src, sizeof src)); }

// The source's own text for a status (DAT_STATUSUTF8), empty when it has
// none; the text is the source's bytes, cut at the first zero and the block's
// size.
std::string SourceReason(TIETWSession& S, const TW_STATUS& status) {
  TW_STATUSUTF8 utf8{};
  utf8.Status = status;
  TW_UINT16 rc = TWRC_FAILURE;
  try {
    // This query is an extra on top of an error that is already known, so an exception from it
    // costs the added text and nothing else.
    rc = S.Library->DSM_Entry(&S.AppId, &S.SourceId, DG_CONTROL, DAT_STATUSUTF8, MSG_GET, &utf8);
  } catch (...) {
    return std::string();
  }
  if (rc != TWRC_SUCCESS || !utf8.UTF8string) return std::string();
  std::string reason;
  if (const auto* text = static_cast<const char*>(TWGlobalLock(utf8.UTF8string))) {
    // The size the source states is capped by the real size of the block, so an overstated one
    // cannot lead the read past the memory.
    const size_t size = std::min<size_t>(utf8.Size, TWGlobalSize(utf8.UTF8string));
    reason.assign(text, strnlen(text, size));
    TWGlobalUnlock(utf8.UTF8string);
  }
  // The text handle belongs to the application once the call succeeds, so it is freed here even
  // when locking it gave no pointer.
  TWGlobalFree(utf8.UTF8string);
  return reason;
}

// After a failed call the condition code becomes LastError and its text
// LastErrorStr; other non-zero codes are outcomes, logged by number.
void Report(TIETWSession& S, const char* prefix, bool sourceLevel) {
  // Must run straight after the failed call, because the status describes the latest operation.
  // The query keeps its result in a local rc, so S.ReturnCode still holds the original outcome for
  // callers that test it afterwards, such as the enumeration loops.
  if (S.ReturnCode == TWRC_FAILURE) {
    TW_STATUS status{};
    TW_UINT16 rc = TWRC_FAILURE;
    try {
      if (S.Library && S.HasEntry)
        rc = S.Library->DSM_Entry(&S.AppId, sourceLevel ? &S.SourceId : nullptr, DG_CONTROL, DAT_STATUS, MSG_GET,
                                  &status);
    } catch (...) {
      rc = TWRC_FAILURE;
    }
    // When the status itself cannot be had, the condition falls back to TWCC_BUMMER, so LastError
    // is still set to an error.
    const int32_t condition = rc == TWRC_SUCCESS ? status.ConditionCode : static_cast<int32_t>(TWCC_BUMMER);
    std::string text = IETWConditionText(condition);
    // A source that can say what went wrong in its own words adds them: the
    // condition alone ("General failure") does not tell the user what to fix.
    if (rc == TWRC_SUCCESS && sourceLevel) {
      const std::string reason = SourceReason(S, status);
      // The separator depends on how the condition text ends. "File not found." already has its
      // full stop and takes a space, while the text of condition 6 ends without one and takes ". "
      // first.
      if (!reason.empty())
        text += std::string(!text.empty() && text.back() != '.' ? ". " : " ") + "The device reports: " + reason + ".";
    }
    if (S.Params) {
      S.Params->LastError = condition;
      S.Params->LastErrorStr = text;
    }
    IETWainLog(prefix + text);
  } else {
    IETWainLog(prefix + std::string("return code ") + std::to_string(S.ReturnCode));
  }
}
}  // namespace

std::atomic<TIETWainFindWindow> IETWainFindWindow{nullptr};

void* IETWainWindowOf(TComponent* component) {
  // Loaded once into a local, so the null test and the call see the same pointer even if another
  // thread registers a different function in between.
  const TIETWainFindWindow find = IETWainFindWindow.load();
  return find ? find(component) : nullptr;
}

std::string IETWainLogFileName() { return TwainLog().FileName(); }
void SetIETWainLogFileName(const std::string& name) { TwainLog().SetFileName(name); }
void IETWainLog(const std::string& Msg) { TwainLog().Write(Msg); }
void IETWainLogClose() { TwainLog().Close(); }

std::string IETWConditionText(int32_t Condition) {
  switch (Condition) {
    case 0:
      return "Operation worked.";
    case 1:
      return "General failure. Unload Source immediately.";
    case 2:
      return "Not enough memory to complete operation.";
    case 3:
      return "Source Manager unable to find the specified Source.";
    case 4:
      return "Source is connected to maximum supported number of applications.";
    case 5:
      return "Source or Source Manager reported an error to the user and handled the error; no application action "
             "required.";
    case 6:
      return "Capability not supported by Source or operation (get,set) is not supported on capability, or "
             "capability had dependencies on other capabilities and cannot be operated upon at this time";
    case 9:
      return "Unrecognized operation triplet.";
    case 10:
      return "Data parameter out of supported range.";
    case 11:
      return "Illegal operation for current Source Manager Source state.";
    case 12:
      return "Unknown destination in DSM_Entry.";
    case 13:
      return "Capability not supported by Source.";
    case 14:
      return "Operation not supported on capability.";
    case 15:
      return "Capability has dependencies on other capabilities and cannot be operated upon at this time.";
    case 16:
      return "File System operation is denied (file is protected).";
    case 17:
      return "Operation failed because file already exists.";
    case 18:
      return "File not found.";
    case 19:
      return "Operation failed because directory is not empty.";
    case 20:
    case 21:
      return "Transfer failed because of a feeder error";
    // Codes without a case, such as 7 or 22, end here and keep their number in the text, so a log
    // still tells them apart.
    default:
      return "Unknown Condition " + std::to_string(Condition);
  }
}

// ---------------------------------------------------------------------------
// Triplets

bool IETW_DS(TIETWSession& S, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, void* Data) {
  // Preset to failure, so a session with no library or no entry point takes the same path as a
  // failed call: Report finds no status to ask for and records the general failure.
  S.ReturnCode = TWRC_FAILURE;
  if (S.Library && S.HasEntry) {
    try {
      S.ReturnCode = S.Library->DSM_Entry(&S.AppId, &S.SourceId, DG, DAT, MSG, Data);
    } catch (const Exception& e) {
      IETWainLog(std::string("IETW_DS : Exception -> ") + e.what());
      S.ReturnCode = TWRC_FAILURE;
      return false;
    }
  }
  if (S.ReturnCode != TWRC_SUCCESS) Report(S, "IETW_DS : ", true);
  // True means TWRC_SUCCESS and nothing else. Codes such as TWRC_DSEVENT, TWRC_CANCEL or
  // TWRC_CHECKSTATUS also give false, so a caller that cares about them has to read S.ReturnCode.
  return S.ReturnCode == TWRC_SUCCESS;
}

bool IETW_Mgr(TIETWSession& S, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, void* Data) {
  S.ReturnCode = TWRC_FAILURE;
  if (S.Library && S.HasEntry) {
    try {
      // The null destination addresses the source manager itself, where IETW_DS passes the opened
      // source. Report is told the same through its last argument, so the status is asked of
      // whoever failed.
      S.ReturnCode = S.Library->DSM_Entry(&S.AppId, nullptr, DG, DAT, MSG, Data);
    } catch (...) {
      S.ReturnCode = TWRC_FAILURE;
      return false;
    }
  }
  if (S.ReturnCode != TWRC_SUCCESS) Report(S, "IETW_Mgr : ", false);
  return S.ReturnCode == TWRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Steps

void IETW_InitSession(TIETWSession& S) {
  // The whole record is replaced, so callers fill in Globals, Params and the other fields after
  // this call; anything set before it is lost.
  S = TIETWSession();
  S.State = 1;
  TW_IDENTITY& a = S.AppId;
  a.Id = 0;
  a.Version.MajorNum = 1;
  a.Version.MinorNum = 0;
  a.Version.Language = 0xFFFF;
  a.Version.Country = 1;
  CopyName(a.Version.Info, " ");
  a.ProtocolMajor = 1;
  a.ProtocolMinor = 9;
  a.SupportedGroups = DG_CONTROL | DG_IMAGE;
  CopyName(a.Manufacturer, " ");
  CopyName(a.ProductFamily, " ");
  CopyName(a.ProductName, " ");
}

TW_HANDLE CreateProxyWindow(TIETWSession& S) {
  // The handle kept in Globals is tested as well as read, since the window may have been destroyed
  // since the last session. A dead or null handle leads to a new window, which is stored for the
  // next session.
  if (S.Globals && TWIsWindow(S.Globals->ProxyWindow)) {
    IETWainLog("  CreateProxyWindow : already created");
    S.Proxy = S.Globals->ProxyWindow;
    return S.Proxy;
  }
  S.Proxy = TWCreateProxyWindow(S.ProxyParent);
  if (S.Globals) S.Globals->ProxyWindow = S.Proxy;
  IETWainLog("  CreateProxyWindow : created");
  return S.Proxy;
}

void DestroyProxyWindow(TIETWSession& S, bool Force) {
  if (Force) {
    if (S.Globals && TWIsWindow(S.Globals->ProxyWindow)) TWDestroyWindow(S.Globals->ProxyWindow);
    if (S.Globals) S.Globals->ProxyWindow = nullptr;
    S.Proxy = nullptr;
    IETWainLog("  DestroyProxyWindow : destroyed");
  } else {
    // Without Force the window stays alive and S.Proxy keeps its value; the next session finds it
    // through Globals.
    IETWainLog("  DestroyProxyWindow : not destroyed, for future uses");
  }
}

bool IETW_LoadSourceManager(TIETWSession& S) {
  if (S.State < 2) {
    // A library kept from an earlier session is taken over with its entry flag, and the session
    // moves to state 2 without loading anything.
    if (S.Globals && S.Globals->DSMLibrary) {
      S.Library = S.Globals->DSMLibrary;
      S.HasEntry = S.Globals->DSMEntry;
      S.State = 2;
      IETWainLog("  IETW_LoadSourceManager : already loaded");
      return true;
    }
    S.Library = TWLoadSourceManager();
    if (S.Library) {
      IETWainLog("  IETW_LoadSourceManager : Load OK");
      S.HasEntry = S.Library->HasEntry();
      if (S.HasEntry) {
        S.State = 2;
      } else {
        // A library without DSM_Entry is of no use, so it is released at once and the state stays
        // 1.
        TWFreeSourceManager(S.Library);
        S.Library = nullptr;
      }
    }
    // The outcome is stored even when loading failed. Globals then holds null, so the next session
    // tries to load again.
    if (S.Globals) {
      S.Globals->DSMLibrary = S.Library;
      S.Globals->DSMEntry = S.HasEntry;
    }
  } else {
    IETWainLog("  IETW_LoadSourceManager : already loaded");
  }
  return S.State >= 2;
}

bool IETW_UnloadSourceManager(TIETWSession& S, bool Force) {
  // The forced release looks at Globals and not at the state, because IETW_FreeResources calls it
  // with a fresh session that is still in state 1.
  if (Force && S.Globals && S.Globals->DSMLibrary) {
    TWFreeSourceManager(S.Globals->DSMLibrary);
    S.Globals->DSMLibrary = nullptr;
    S.Globals->DSMEntry = false;
    S.Library = nullptr;
    S.HasEntry = false;
    S.State = 1;
    IETWainLog("  IETW_UnloadSourceManager : Unload OK");
  } else if (S.State == 2) {
    // Only the session lets go of the library here; the pointer in Globals is untouched. From
    // state 3 upwards neither branch runs without Force, and the function returns false.
    S.Library = nullptr;
    S.HasEntry = false;
    S.State = 1;
    IETWainLog("  IETW_UnloadSourceManager not Unloaded, for future uses");
  }
  return S.State == 1;
}

bool IETW_OpenSourceManager(TIETWSession& S, TW_HANDLE Window) {
  S.ParentHandle = Window;
  if (IETW_Mgr(S, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &S.ParentHandle)) S.State = 3;
  return S.State > 2;
}

bool IETW_CloseSourceManager(TIETWSession& S, TW_HANDLE Window) {
  // At state 4 or below the message hook returns at once, so this discards what is still queued
  // before the manager goes away.
  IETW_EmptyMessageQueue(S);
  TW_HANDLE w = Window;
  if (IETW_Mgr(S, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &w)) S.State = 2;
  return S.State <= 2;
}

bool IETW_OpenSource(TIETWSession& S) {
  if (S.State != 3) {
    IETWainLog("  IETW_OpenSource : already loaded");
    return false;
  }
  const std::string name = S.Params ? S.Params->GetSourceName(S.Params->SelectedSource()) : std::string();
  // Without a name, a zero Id and an empty product name ask the source manager to open its default
  // source.
  if (name.empty()) {
    S.SourceId.Id = 0;
    std::memset(S.SourceId.ProductName, 0, sizeof S.SourceId.ProductName);
  } else {
    // Only a source with that name is opened: a name no source has (an
    // unplugged scanner) fails instead of making another device scan.
    TW_IDENTITY buffer{};
    bool found = false;
    IETW_Mgr(S, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &buffer);
    while (S.ReturnCode == TWRC_SUCCESS) {
      if (NameOf(buffer.ProductName) == name) {
        found = true;
        break;
      }
      // Cleared before each further call, so nothing of the previous identity remains in fields
      // the manager does not fill.
      buffer = TW_IDENTITY{};
      IETW_Mgr(S, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &buffer);
    }
    // The error is set by hand because reaching the end of the list is not a failure to Report,
    // which just logs the return code and leaves LastError alone.
    if (!found) {
      if (S.Params) {
        S.Params->LastError = TWCC_NODS;
        S.Params->LastErrorStr = IETWConditionText(TWCC_NODS);
      }
      IETWainLog("  IETW_OpenSource : FAILED!");
      return false;
    }
    S.SourceId = buffer;
  }
  if (IETW_Mgr(S, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &S.SourceId)) {
    S.State = 4;
    // Runs as soon as the source is open, and so before IETW_Acquire sets the capabilities and
    // enables the source.
    SetCustomDSData(S);
  }
  IETWainLog(S.State == 4 ? "  IETW_OpenSource : Ok" : "  IETW_OpenSource : FAILED!");
  return S.State == 4;
}

bool IETW_EnableSource(TIETWSession& S, TW_HANDLE Window) {
  if (S.State != 4) {
    IETWainLog("  IETW_EnableSource : already enabled");
    return false;
  }
  // 0xFFFF stands for true in these 16-bit flags; the log line below casts them to a signed type,
  // so true shows as -1.
  S.UI.ShowUI = S.NoUI ? 0 : 0xFFFF;
  S.UI.hParent = Window;
  S.UI.ModalUI = S.Modal ? 0xFFFF : 0;
  const TTwainWindowHooks& hooks = TwainWindowHooks();
  // The hook's result must be handed back to EnableTaskWindows later. It is not called again while
  // one is held, as overwriting that list would leave its windows disabled.
  if (hooks.DisableTaskWindows && !S.DisabledWindows) S.DisabledWindows = hooks.DisableTaskWindows(Window);
  IETWainLog("  IETW_EnableSource : ShowUI=" + std::to_string(static_cast<int16_t>(S.UI.ShowUI)) +
             " hParent=" + std::to_string(reinterpret_cast<uintptr_t>(Window)) +
             " ModalUI=" + std::to_string(static_cast<int16_t>(S.UI.ModalUI)));
  IETW_DS(S, DG_CONTROL, DAT_USERINTERFACE, S.SettingsOnly ? MSG_ENABLEDSUIONLY : MSG_ENABLEDS, &S.UI);
  // The bool from IETW_DS is not used here, because a code such as TWRC_CHECKSTATUS also leaves
  // the source enabled. Failure and cancel keep state 4, and IETW_Acquire then closes the source
  // without entering the loop.
  if (S.ReturnCode != TWRC_FAILURE && S.ReturnCode != TWRC_CANCEL) S.State = 5;
  return S.State == 5;
}

namespace {
void EnableTaskWindows(TIETWSession& S) {
  if (!S.DisabledWindows) return;
  const TTwainWindowHooks& hooks = TwainWindowHooks();
  void* list = S.DisabledWindows;
  // Cleared before the hook runs, so a second or nested call finds nothing to do. That matters
  // because both IETW_DisableSource and the exits of IETW_Acquire call this.
  S.DisabledWindows = nullptr;
  if (hooks.EnableTaskWindows) hooks.EnableTaskWindows(list);
}
}  // namespace

bool IETW_DisableSource(TIETWSession& S) {
  S.EndLoop = true;
  // Only state 5 can be disabled. With transfers pending (6 or 7) nothing is sent and the result
  // is false; IETW_AbortAllPendingXfers is the step that brings those states down to 5.
  if (S.State == 5) {
    if (IETW_DS(S, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &S.UI)) S.State = 4;
  }
  EnableTaskWindows(S);
  IETW_EmptyMessageQueue(S);
  return S.State <= 4;
}

bool IETW_CloseSource(TIETWSession& S) {
  S.EndLoop = true;
  S.ReturnCode = 0;
  // The states go down one at a time, 5 to 4 and 4 to 3, and each step needs the previous one to
  // have succeeded. If disabling fails, the close is not sent and the result is false.
  if (S.State == 5) IETW_DisableSource(S);
  if (S.State == 4) {
    if (IETW_Mgr(S, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &S.SourceId)) S.State = 3;
  }
  return S.State <= 3;
}

bool IETW_AbortAllPendingXfers(TIETWSession& S) {
  S.EndLoop = true;
  if (S.State == 7) {
    // Ending the current transfer makes the source report how many are left. With Count 2 the
    // state becomes 6 and the reset below drops the rest to reach 5; with Count 0 it is 5 at once
    // and the reset is skipped.
    if (IETW_DS(S, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &S.PendingXfers))
      S.State = S.PendingXfers.Count != 0 ? 6 : 5;
  }
  if (S.State == 6) {
    if (IETW_DS(S, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &S.PendingXfers)) S.State = 5;
  }
  IETW_EmptyMessageQueue(S);
  return S.State <= 5;
}

void IETW_EmptyMessageQueue(TIETWSession& S) {
  TWMsg msg;
  while (TWPeekMessage(msg, true)) {
    // The quit message is meant for the application's own loop, so it is posted again. Leaving the
    // loop right after is essential, as the next peek would fetch the same message for ever.
    if (msg.message == WM_QUIT) {
      TWPostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // A source message not taken by the hook has no window to go to.
    IETW_MessageHook(S, msg);
  }
}

void IETW_ModalEventLoop(TIETWSession& S) {
  S.EndLoop = false;
  // The loop ends when the source falls to state 4 or below, when an image has arrived, or when a
  // step such as IETW_DisableSource sets EndLoop. An empty queue or a quit message ends it from
  // inside.
  while (S.State > 4 && !S.ImageReceived && !S.EndLoop) {
    TWMsg msg;
    if (!TWPeekMessage(msg, true)) {
      // The source posts its notifications while it is called: an empty
      // queue means it has nothing more to say.
      IETWainLog("IETW_ModalEventLoop : no more messages");
      break;
    }
    if (msg.message == WM_QUIT) {
      TWPostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    IETWainLog("IETW_ModalEventLoop : event.msg=$" + Hex4(msg.message & 0xFFFF));
    try {
      IETW_MessageHook(S, msg);
    } catch (const Exception&) {
      // An exception while dispatching is swallowed, as the loop's own.
    }
  }
  S.EndLoop = false;
}

bool IETW_MessageHook(TIETWSession& S, TWMsg& Msg) {
  // Sources take events from state 5 on; below that the message is left alone and reported as not
  // theirs.
  if (S.State < 5) return false;
  IETWainLog("IETW_MessageHook : state>=5");
  TW_EVENT event{};
  event.pEvent = &Msg;
  event.TWMessage = MSG_NULL;
  IETW_DS(S, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
  IETWainLog("IETW_MessageHook : event.msg=$" + Hex4(event.TWMessage));
  // Taken before the switch, because the transfer and disable steps below make further calls that
  // overwrite S.ReturnCode.
  const bool result = S.ReturnCode == TWRC_DSEVENT;
  switch (event.TWMessage) {
    case MSG_NULL:
      IETWainLog("  IETW_MessageHook : MSG_NULL");
      break;
    case MSG_XFERREADY:
      // A transfer can bring control back here, for instance by emptying the message queue. The
      // flag makes a nested ready notice do nothing instead of starting a second transfer inside
      // the first.
      if (!S.InTransfer) {
        S.InTransfer = true;
        S.State = 6;
        try {
          if (S.MultiImage)
            IETW_XferReadyMulti(S);
          else
            IETW_XferReady(S);
        } catch (...) {
          // The loop swallows exceptions of type Exception and goes on, so a flag left set would
          // make it ignore later ready notices.
          S.InTransfer = false;
          throw;
        }
        if (S.Stop) IETW_DisableSource(S);
        S.InTransfer = false;
        IETWainLog("  IETW_MessageHook : processed MSG_XFERREADY");
      }
      break;
    case MSG_CLOSEDSREQ:
      IETWainLog("  IETW_MessageHook : processed MSG_CLOSEDSREQ");
      IETW_DisableSource(S);
      break;
    case MSG_CLOSEDSOK:
      IETWainLog("  IETW_MessageHook : processed MSG_CLOSEDSOK");
      IETW_DisableSource(S);
      // Asked after the disable, when the source is normally back in state 4 but still open. A
      // plain close request above does not save the settings.
      GetCustomDSData(S);
      break;
    default:
      break;
  }
  if (S.Modal) IETWainLog("IETW_MessageHook : end");
  return result;
}

// ---------------------------------------------------------------------------
// Entry points

bool IETW_Acquire(TIEBitmap* Bitmap, bool MultiImage, TIETWainParams* Params, const TIETWCallback& Callback,
                  TIOParamsVals* IOParams, TIOProgressRecord* Progress, TIETWPersistent* Globals,
                  void* ParentWindow, bool NativePixelFormat) {
  // The source list is filled first: opening the source looks its name up.
  if (Params) Params->SourceCount();
  // Done before this acquisition's session exists. The flag is set whatever the fetch returned, so
  // a source that failed to answer is not asked again on the next acquisition while the flag
  // stands.
  if (Params && !Params->CapabilitiesValid()) {
    IETW_GetCapabilities(Params, false);
    Params->SetCapabilitiesValid(true);
  }
  TIETWSession S;
  IETW_InitSession(S);
  S.Native = NativePixelFormat;
  S.ProxyParent = ParentWindow;
  S.Globals = Globals;
  S.Modal = true;
  S.ImageReceived = false;
  S.NoUI = Params ? !Params->VisibleDialog : true;
  S.SettingsOnly = Params && Params->ShowSettingsOnly;
  S.MultiImage = MultiImage;
  S.Params = Params;
  S.IOParams = IOParams;
  S.Callback = Callback;
  S.Progress = Progress;
  S.Bitmap = Bitmap;
  const TTwainWindowHooks& hooks = TwainWindowHooks();
  S.ActiveWindow = hooks.GetActiveWindow ? hooks.GetActiveWindow() : nullptr;
  IETWainLog("IETW_Acquire");
  bool result = false;
  try {
    if (Params) {
      // This changes the caller's settings, not just the session: file transfer stays on in Params
      // after the acquisition.
      if (Params->CompatibilityMode) Params->SetFileTransfer(true);
      // File transfer wins over buffered, and native is what remains. With both settings on the
      // mode is 2.
      S.TransferMode = Params->FileTransfer() ? 2 : (Params->BufferedTransfer ? 1 : 0);
      // The identity has to be complete before the source manager is opened, since that call is
      // what presents the application to it.
      CopyName(S.AppId.Version.Info, Params->AppVersionInfo);
      CopyName(S.AppId.Manufacturer, Params->AppManufacturer);
      CopyName(S.AppId.ProductFamily, Params->AppProductFamily);
      CopyName(S.AppId.ProductName, Params->AppProductName);
      S.AppId.Version.Language = Params->Language;
      S.AppId.Version.Country = Params->Country;
    }
    CreateProxyWindow(S);
    // Each failing step undoes just the steps that succeeded before it, in reverse order. A source
    // that cannot be opened, for example, needs the manager closed and let go, but no
    // IETW_CloseSource.
    if (!IETW_LoadSourceManager(S)) {
      DestroyProxyWindow(S, false);
    } else if (!IETW_OpenSourceManager(S, S.Proxy)) {
      IETW_UnloadSourceManager(S, false);
      DestroyProxyWindow(S, false);
    } else if (!IETW_OpenSource(S)) {
      IETW_CloseSourceManager(S, S.Proxy);
      IETW_UnloadSourceManager(S, false);
      DestroyProxyWindow(S, false);
    } else {
      // Capabilities are negotiated in state 4, between opening and enabling the source.
      IETW_SetCapabilities(S);
      if (!IETW_EnableSource(S, S.Proxy)) {
        IETW_CloseSource(S);
        IETW_CloseSourceManager(S, S.Proxy);
        IETW_UnloadSourceManager(S, false);
        DestroyProxyWindow(S, false);
      } else {
        // The proxy takes no input while the loop runs, and it is enabled again on both ways out
        // because it outlives this session.
        TWEnableWindow(S.Proxy, false);
        try {
          IETW_ModalEventLoop(S);
        } catch (...) {
          TWEnableWindow(S.Proxy, true);
          throw;
        }
        TWEnableWindow(S.Proxy, true);
        IETW_DisableSource(S);
        IETW_CloseSource(S);
        IETW_CloseSourceManager(S, S.Proxy);
        IETW_UnloadSourceManager(S, false);
        DestroyProxyWindow(S, false);
        // Inversion waits until the session is closed and applies to 1-bit images alone, and only
        // when an image came in.
        if (Bitmap && S.ImageReceived && Bitmap->PixelFormat() == ie1g && S.Invert) InvertBits(Bitmap);
        result = S.ImageReceived;
        IETWainLog("  IETW_Acquire : end");
      }
    }
  } catch (...) {
    EnableTaskWindows(S);
    if (hooks.SetActiveWindow && S.ActiveWindow) hooks.SetActiveWindow(S.ActiveWindow);
    throw;
  }
  // Usually IETW_DisableSource has already done this and the call does nothing. It is needed when
  // enabling the source failed, since the windows were disabled before that attempt and
  // IETW_CloseSource does not restore them from state 4.
  EnableTaskWindows(S);
  if (hooks.SetActiveWindow && S.ActiveWindow) hooks.SetActiveWindow(S.ActiveWindow);
  return result;
}

bool IETW_GetSourceList(TIETWainParams* Params, TIETWPersistent* Globals, void* ParentWindow) {
  TIETWSession S;
  IETW_InitSession(S);
  S.ProxyParent = ParentWindow;
  S.Globals = Globals;
  S.Params = Params;
  const TTwainWindowHooks& hooks = TwainWindowHooks();
  S.ActiveWindow = hooks.GetActiveWindow ? hooks.GetActiveWindow() : nullptr;
  bool result = false;
  CreateProxyWindow(S);
  if (IETW_LoadSourceManager(S)) {
    if (IETW_OpenSourceManager(S, S.Proxy)) {
      result = true;
      TW_IDENTITY id{};
      IETW_Mgr(S, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id);
      while (S.ReturnCode == TWRC_SUCCESS) {
        // Entries are appended and the list is not cleared first, so a caller that wants a fresh
        // list empties it beforehand. Sources without a product name are left out.
        if (id.ProductName[0] && Params) Params->fSourceList.push_back(id);
        id = TW_IDENTITY{};
        IETW_Mgr(S, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id);
      }
      // A listing that did not end properly failed.
      if (S.ReturnCode != TWRC_ENDOFLIST) result = false;
      // The manager is closed whether or not the listing ended well, and entries collected before
      // a failure stay in the list although the result is false.
      IETW_CloseSourceManager(S, S.Proxy);
    }
    IETW_UnloadSourceManager(S, false);
  }
  DestroyProxyWindow(S, false);
  if (hooks.SetActiveWindow && S.ActiveWindow) hooks.SetActiveWindow(S.ActiveWindow);
  return result;
}

void IETW_FreeResources(TIETWPersistent* Globals, void* ParentWindow) {
  if (!Globals) return;
  TIETWSession S;
  IETW_InitSession(S);
  S.Globals = Globals;
  S.ProxyParent = ParentWindow;
  // The window and the library are released independently, as either may exist without the other.
  // Both handles in Globals are null afterwards, so a second call does nothing and a later
  // acquisition starts by creating them again.
  if (TWIsWindow(Globals->ProxyWindow)) DestroyProxyWindow(S, true);
  if (Globals->DSMLibrary) IETW_UnloadSourceManager(S, true);
}
