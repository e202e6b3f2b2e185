// TIETWainParams: the TWAIN settings of an I/O component, the capability
// fetch and the negotiation sent before every acquisition.
#include <cstring>

#include "io/iemio.h"
#include "io/ietwain.h"

// Holds the scanner settings of an owning component and carries them to and from a TWAIN source.
// The constructor notes whether the owner is a TVizidAdMIO before ResetParams runs, because the
// feeder defaults depend on it. Choosing another source triggers a fetch: IETW_GetCapabilities
// opens a session, optionally sends the settings first, reads the source's values into the lists
// and fields, and closes everything again. IETW_SetCapabilities does the sending in a fixed order
// and also settles the session's transfer mode and Invert flag. The flags on each list decide
// whether its values are sent.
TIETWainParams::TIETWainParams(TComponent* Owner)
    : fOwner(Owner), fOwnerIsMulti(dynamic_cast<TVizidAdMIO*>(Owner) != nullptr) {
  ResetParams();
}

TIETWainParams::~TIETWainParams() {
  // An exception that left a destructor would end the program, so a failure while releasing the
  // TWAIN resources is swallowed here.
  try {
    IETW_FreeResources(&Globals, OwnerWindow());
  } catch (...) {
  }
  ResetParams();
}

void* TIETWainParams::OwnerWindow() const { return IETWainWindowOf(fOwner); }

void TIETWainParams::ResetParams() {
  fSourceList.clear();
  fSourceListFilled = false;
  fCapabilitiesValid = false;
  VisibleDialog = true;
  ShowSettingsOnly = false;
  // Written directly and not through SetSelectedSource, so a reset, which the constructor and
  // destructor also run, does not open a scanner.
  fSelectedSource = 0;
  for (TIEList* l : CapabilityLists()) l->Clear();
  fGamma = 2.2;
  fPhysicalHeight = fPhysicalWidth = 0;
  // Feeder, duplex and automatic feed start switched on only for a multipage owner.
  const bool multi = fOwnerIsMulti;
  fFeederEnabled = multi;
  fDuplexEnabled = multi;
  fAutoFeed = multi;
  fProgressIndicators = true;
  for (double& e : fAcquireFrame) e = 0;
  BufferedTransfer = true;
  UseMemoryPointer = true;
  fFileTransfer = false;
  AcquireFrameEnabled = false;
  fFeederLoaded = fDuplexSupported = fPaperDetectable = false;
  UndefinedImageSize = false;
  fAutoDeskew = fAutoBorderDetection = fAutoBright = fAutoRotate = false;
  // -2 means not set: the negotiation sends this capability only for other values, so -1 and 0 are
  // real settings.
  fAutoDiscardBlankPages = -2;
  // The filter is stored one higher than its TWAIN value, which leaves 0 free for no filter
  // chosen.
  fFilter = 0;
  // -1 plays the same part for highlight and shadow: while it stands, neither is sent.
  fHighlight = fShadow = -1;
  AppVersionInfo.clear();
  AppManufacturer.clear();
  AppProductFamily.clear();
  AppProductName.clear();
  CompatibilityMode = false;
  Language = 0xFFFF;
  Country = 1;
  SourceSettings.Clear();
  LastError = 0;
  LastErrorStr.clear();
}

// Returns pointers to the members, not copies, so callers change the lists in place and must not
// outlive this object. IETW_GetCapabilities pairs the entries with saved flags by position.
std::vector<TIEList*> TIETWainParams::CapabilityLists() {
  return {&fXResolution, &fYResolution, &fXScaling,   &fYScaling,   &fPixelType,    &fBitDepth,
          &fOrientation, &fContrast,    &fBrightness, &fStandardSize, &fThreshold, &fRotation};
}

int32_t TIETWainParams::SourceCount() {
  // An empty or failed listing is not kept: a scanner switched on later is
  // found by the next call. A non-empty list stays, so indexes stay valid.
  if (!fSourceListFilled) {
    fSourceList.clear();
    IETW_GetSourceList(this, &Globals, OwnerWindow());
    fSourceListFilled = !fSourceList.empty();
  }
  return static_cast<int32_t>(fSourceList.size());
}

std::string TIETWainParams::GetSourceName(int32_t Index) {
  // Fills the list if needed, so a name can be asked for without a count first. An index outside
  // the list gives an empty string.
  SourceCount();
  if (Index < 0 || Index >= static_cast<int32_t>(fSourceList.size())) return std::string();
  const char* name = fSourceList[static_cast<size_t>(Index)].ProductName;
  // Reads at most 34 characters, so a name that fills its field without a terminating zero is
  // still bounded.
  return std::string(name, strnlen(name, 34));
}

// A new choice fetches at once, which opens the source. The index is stored without a range check
// and stays selected even when the fetch fails.
void TIETWainParams::SetSelectedSource(int32_t v) {
  if (v == fSelectedSource) return;
  fSelectedSource = v;
  fCapabilitiesValid = false;
  Fetch();
}

void TIETWainParams::Fetch() {
  if (fCapabilitiesValid) return;
  // Marked first: a failed fetch is not retried (the acquisition opens the
  // source itself), and the fetch's own reads do not come back here.
  fCapabilitiesValid = true;
  IETW_GetCapabilities(this, false);
}

// ---------------------------------------------------------------------------
// The fetch

bool IETW_GetCapabilities(TIETWainParams* P, bool SetFirst) {
  // False means that the source could not be opened or P is null. A capability the source does not
  // answer is no failure: its list is emptied or its field gets a fallback.
  if (!P) return false;
  // The source list is filled first: opening the source looks its name up.
  P->SourceCount();
  TIETWSession S;
  IETW_InitSession(S);
  S.ProxyParent = P->OwnerWindow();
  S.Globals = &P->Globals;
  S.Params = P;
  // Must come before the next line, which reads FileTransfer: compatibility mode therefore always
  // ends up with transfer mode 2.
  if (P->CompatibilityMode) P->SetFileTransfer(true);
  // Mode 2 is file transfer and takes precedence, 1 is buffered transfer, 0 is used when neither
  // is asked for.
  S.TransferMode = P->FileTransfer() ? 2 : (P->BufferedTransfer ? 1 : 0);
  CreateProxyWindow(S);
  // From here each stage that fails undoes just the stages before it, in reverse order. A new
  // stage needs its own undo in all the later exits.
  if (!IETW_LoadSourceManager(S)) {
    DestroyProxyWindow(S, false);
    return false;
  }
  if (!IETW_OpenSourceManager(S, S.Proxy)) {
    IETW_UnloadSourceManager(S, false);
    DestroyProxyWindow(S, false);
    return false;
  }
  if (!IETW_OpenSource(S)) {
    IETW_CloseSourceManager(S, S.Proxy);
    IETW_UnloadSourceManager(S, false);
    DestroyProxyWindow(S, false);
    return false;
  }
  // Sent before the reading, so the values fetched below already reflect what the source made of
  // the settings.
  if (SetFirst) IETW_SetCapabilities(S);
  std::vector<TIEList*> lists = P->CapabilityLists();
  std::vector<int32_t> flags;
  // Remembers which parts of each list are marked for sending, because reading refills the same
  // lists and may change their marks.
  for (TIEList* l : lists) flags.push_back(l->Flags() & (ielItems | ielRange | ielCurrent));
  if (!P->CompatibilityMode) {
    TIEIntegerList units;
    // Done before the resolutions, physical sizes and frame are read, because the source expresses
    // those in the current unit.
    if (GetUINT16asInteger(S, units, ICAP_UNITS) && units.CurrentValue() != 0) {
      // Drops any item or range mark left from the reading, so the source's own list is not sent
      // back along with the new unit.
      units.SetFlags(0);
      units.SetCurrentValue(0);
      SetIntegerAsUINT16Capability(S, units, ICAP_UNITS);
    }
  }
  // The clear covers a source that does not answer, where the getter leaves the old values in
  // place.
  if (!GetFix32asDouble(S, P->fXResolution, ICAP_XRESOLUTION)) P->fXResolution.Clear();
  if (!GetFix32asDouble(S, P->fYResolution, ICAP_YRESOLUTION)) P->fYResolution.Clear();
  if (!P->CompatibilityMode) {
    auto listOr = [&](TIEDoubleList& l, TW_UINT16 cap, bool one) {
      if (!GetFix32asDouble(S, l, cap)) {
        l.Clear();
        // Scaling falls back to the single entry 1.0, meaning unscaled; the other lists stay
        // empty.
        if (one) l.Add(1.0);
      }
    };
    listOr(P->fXScaling, ICAP_XSCALING, true);
    listOr(P->fYScaling, ICAP_YSCALING, true);
    listOr(P->fContrast, ICAP_CONTRAST, false);
    listOr(P->fBrightness, ICAP_BRIGHTNESS, false);
    listOr(P->fThreshold, ICAP_THRESHOLD, false);
    listOr(P->fRotation, ICAP_ROTATION, false);
    if (!GetUINT16asInteger(S, P->fPixelType, ICAP_PIXELTYPE)) P->fPixelType.Clear();
    if (!GetUINT16asInteger(S, P->fBitDepth, ICAP_BITDEPTH)) P->fBitDepth.Clear();
    // The getter writes straight into the field and leaves it alone on failure, so without the
    // fallback a value from the previous source would remain.
    auto one = [&](double& field, TW_UINT16 cap, double fallback) {
      if (!GetOnFIX32asDouble(S, cap, field)) field = fallback;
    };
    auto flag = [&](bool& field, TW_UINT16 cap, bool fallback) {
      if (!GetOneBOOL(S, cap, field)) field = fallback;
    };
    one(P->fGamma, ICAP_GAMMA, 2.2);
    one(P->fPhysicalHeight, ICAP_PHYSICALHEIGHT, 0);
    one(P->fPhysicalWidth, ICAP_PHYSICALWIDTH, 0);
    // The fallback is false even for a multipage owner, so the default from ResetParams gives way
    // to what the source supports.
    flag(P->fFeederEnabled, CAP_FEEDERENABLED, false);
    flag(P->fAutoFeed, CAP_AUTOFEED, false);
    flag(P->fAutoDeskew, ICAP_AUTOMATICDESKEW, false);
    flag(P->fAutoBorderDetection, ICAP_AUTOMATICBORDERDETECTION, false);
    flag(P->fAutoBright, ICAP_AUTOBRIGHT, false);
    flag(P->fAutoRotate, ICAP_AUTOMATICROTATE, false);
    if (!GetOneINT32(S, ICAP_AUTODISCARDBLANKPAGES, P->fAutoDiscardBlankPages)) P->fAutoDiscardBlankPages = -2;
    uint16_t filter = 0;
    // Shifts the value by one to match the stored form: a source value of 3 is kept as 4, and the
    // negotiation sends 4 - 1.
    P->fFilter = GetOneUINT16(S, ICAP_FILTER, filter) ? static_cast<uint8_t>(filter + 1) : 0;
    one(P->fHighlight, ICAP_HIGHLIGHT, -1);
    one(P->fShadow, ICAP_SHADOW, -1);
    flag(P->fFeederLoaded, CAP_FEEDERLOADED, false);
    flag(P->fPaperDetectable, CAP_PAPERDETECTABLE, false);
    flag(P->fDuplexEnabled, CAP_DUPLEXENABLED, false);
    uint16_t duplex = 0;
    // The capability must be answered and nonzero; a source that reports 0 has no duplex.
    P->fDuplexSupported = GetOneUINT16(S, CAP_DUPLEX, duplex) && duplex != 0;
    if (!GetUINT16asInteger(S, P->fOrientation, ICAP_ORIENTATION)) {
      P->fOrientation.Clear();
      P->fOrientation.Add(0);
    }
    if (!GetUINT16asInteger(S, P->fStandardSize, ICAP_SUPPORTEDSIZES)) P->fStandardSize.Clear();
    flag(P->fProgressIndicators, CAP_INDICATORS, true);
    if (P->AcquireFrameEnabled) {
      double frame[4];
      if (GetAcquireFrame(S, frame))
        for (int i = 0; i < 4; ++i) P->fAcquireFrame[i] = frame[i];
    }
    // Replaces only the three send marks and keeps other flags. After SetFirst the caller's marks
    // return; after a plain fetch they are cleared, so values merely read from the source are not
    // sent back by the next negotiation.
    for (size_t i = 0; i < lists.size(); ++i)
      lists[i]->SetFlags((lists[i]->Flags() & ~(ielItems | ielRange | ielCurrent)) | (SetFirst ? flags[i] : 0));
  }
  // Closes in the reverse order of opening; the proxy window goes last because the source manager
  // was opened with it.
  IETW_CloseSource(S);
  IETW_CloseSourceManager(S, S.Proxy);
  IETW_UnloadSourceManager(S, false);
  DestroyProxyWindow(S, false);
  return true;
}

// ---------------------------------------------------------------------------
// The negotiation

bool IETW_SetCapabilities(TIETWSession& S) {
  TIETWainParams* P = S.Params;
  auto step = [](const char* name) { IETWainLog(std::string("  IETW_SetCapabilities : ") + name); };
  if (!P) {
    IETWainLog("  IETW_SetCapabilities : end");
    return true;
  }
  // Compatibility mode sends no capability at all and only selects file transfer.
  if (P->CompatibilityMode) {
    S.TransferMode = 2;
    IETWainLog("  IETW_SetCapabilities : end");
    return true;
  }
  // A list without any of the three marks was not touched by the caller, so the source keeps its
  // own value.
  auto sendFlags = [](const TIEList& l) { return (l.Flags() & (ielItems | ielRange | ielCurrent)) != 0; };
  // Pixel types above 2 are lowered to 2 before sending, and the chunky check further down
  // compares with the same value.
  if (P->fPixelType.CurrentValue() > 2) P->fPixelType.SetCurrentValue(2);
  step("ICAP_PIXELTYPE");
  // Sent before the bit depth, whose permitted values depend on the pixel type. The result is kept
  // because it decides below whether memory transfer may be used.
  bool pixelTypeAccepted = SetIntegerAsUINT16Capability(S, P->fPixelType, ICAP_PIXELTYPE);
  if (sendFlags(P->fBitDepth)) {
    step("ICAP_BITDEPTH");
    SetIntegerAsUINT16Capability(S, P->fBitDepth, ICAP_BITDEPTH);
  }
  step("ICAP_UNITS");
  {
    TIEIntegerList units;
    // The unit is settled before resolutions and frame go out, since the source interprets those
    // numbers in it.
    if (GetUINT16asInteger(S, units, ICAP_UNITS) && units.CurrentValue() != 0) {
      units.SetFlags(0);
      units.SetCurrentValue(0);
      SetIntegerAsUINT16Capability(S, units, ICAP_UNITS);
    }
  }
  // Only switching on is sent; when the field is false the source keeps its state. Automatic feed,
  // deskew, border detection and rotation work the same way.
  if (P->fAutoBright) {
    step("ICAP_AUTOBRIGHT");
    SetOnBoolCapability(S, true, ICAP_AUTOBRIGHT);
  }
  if (sendFlags(P->fBrightness)) {
    step("ICAP_BRIGHTNESS");
    SetDoubleAsFIX32Capability(S, P->fBrightness, ICAP_BRIGHTNESS);
  }
  if (P->UndefinedImageSize) {
    step("ICAP_UNDEFINEDIMAGESIZE");
    SetOnBoolCapability(S, true, ICAP_UNDEFINEDIMAGESIZE);
  }
  if (sendFlags(P->fContrast)) {
    step("ICAP_CONTRAST");
    SetDoubleAsFIX32Capability(S, P->fContrast, ICAP_CONTRAST);
  }
  if (P->fFilter != 0) {
    step("ICAP_FILTER");
    SetOneUINT16Capability(S, static_cast<uint16_t>(P->fFilter - 1), ICAP_FILTER);
  }
  if (sendFlags(P->fThreshold)) {
    step("ICAP_THRESHOLD");
    SetDoubleAsFIX32Capability(S, P->fThreshold, ICAP_THRESHOLD);
  }
  if (sendFlags(P->fRotation)) {
    step("ICAP_ROTATION");
    SetDoubleAsFIX32Capability(S, P->fRotation, ICAP_ROTATION);
  }
  step("ICAP_PIXELFLAVOR");
  SetOneUINT16Capability(S, TWPF_CHOCOLATE, ICAP_PIXELFLAVOR);
  {
    TIEIntegerList flavor;
    // Reads the flavour back instead of trusting the setter: a source that still reports vanilla
    // delivers inverted pixels, and Invert records that. Without an answer no inversion is
    // assumed.
    S.Invert = GetUINT16asInteger(S, flavor, ICAP_PIXELFLAVOR) && (flavor.Flags() & ielCurrent) &&
               flavor.CurrentValue() == TWPF_VANILLA;
  }
  step("ICAP_COMPRESSION");
  SetOneUINT16Capability(S, 0, ICAP_COMPRESSION);
  // The four lists share one form, so a table sends them in a fixed order, resolutions before
  // scalings.
  struct {
    TIEDoubleList* list;
    TW_UINT16 cap;
    const char* name;
  } const sizes[] = {{&P->fXResolution, ICAP_XRESOLUTION, "ICAP_XRESOLUTION"},
                     {&P->fYResolution, ICAP_YRESOLUTION, "ICAP_YRESOLUTION"},
                     {&P->fXScaling, ICAP_XSCALING, "ICAP_XSCALING"},
                     {&P->fYScaling, ICAP_YSCALING, "ICAP_YSCALING"}};
  for (const auto& s : sizes)
    if (sendFlags(*s.list)) {
      step(s.name);
      SetDoubleAsFIX32Capability(S, *s.list, s.cap);
    }
  step("ICAP_PLANARCHUNKY");
  {
    TIEIntegerList planar;
    // Matters only for pixel type 2 from a source that reports a nonzero planar setting. If it
    // then refuses 0, pixelTypeAccepted turns false and buffered transfer is given up below.
    if (GetUINT16asInteger(S, planar, ICAP_PLANARCHUNKY) && planar.CurrentValue() != 0 && pixelTypeAccepted &&
        P->fPixelType.CurrentValue() == 2) {
      IETWainLog("  IETW_SetCapabilities : TWPC_CHUNKY - ICAP_PLANARCHUNKY");
      pixelTypeAccepted = SetOneUINT16Capability(S, 0, ICAP_PLANARCHUNKY);
    }
  }
  step("ICAP_XFERMECH");
  // Only mode 1 needs an agreement with the source here; modes 0 and 2 pass through unchanged.
  if (S.TransferMode == 1) {
    if (!pixelTypeAccepted) {
      S.TransferMode = 0;
    } else {
      TIEIntegerList mech;
      // The result can be ignored because mech is new: without an answer it stays empty, memory
      // transfer is not found and the mode drops to 0.
      GetUINT16asInteger(S, mech, ICAP_XFERMECH);
      // Support may be stated as a listed item or as a range that contains TWSX_MEMORY, so both
      // forms are accepted.
      if (mech.IndexOf(TWSX_MEMORY) < 0 && !((mech.Flags() & ielRange) && mech.RangeMin() <= TWSX_MEMORY &&
                                            mech.RangeMax() >= TWSX_MEMORY)) {
        S.TransferMode = 0;
      } else {
        IETWainLog("  IETW_SetCapabilities : TWSX_MEMORY - ICAP_XFERMECH");
        bool set = SetOneUINT16Capability(S, TWSX_MEMORY, ICAP_XFERMECH);
        TIEIntegerList back;
        // Buffered mode survives only if the source took the value and also reports it back;
        // otherwise the mode falls to 0.
        if (!set || !GetUINT16asInteger(S, back, ICAP_XFERMECH) || back.CurrentValue() != TWSX_MEMORY)
          S.TransferMode = 0;
      }
    }
  }
  step("CAP_FEEDERENABLED");
  // Sent for true and false alike, so a feeder left on from earlier use is switched off too. It
  // precedes automatic feed, which depends on an enabled feeder.
  SetOnBoolCapability(S, P->fFeederEnabled, CAP_FEEDERENABLED);
  if (P->fAutoFeed) {
    step("CAP_AUTOFEED");
    SetOnBoolCapability(S, true, CAP_AUTOFEED);
  }
  if (P->fAutoDeskew) {
    step("ICAP_AUTOMATICDESKEW");
    SetOnBoolCapability(S, true, ICAP_AUTOMATICDESKEW);
  }
  if (P->fAutoBorderDetection) {
    step("ICAP_AUTOMATICBORDERDETECTION");
    SetOnBoolCapability(S, true, ICAP_AUTOMATICBORDERDETECTION);
  }
  if (P->fAutoRotate) {
    step("ICAP_AUTOMATICROTATE");
    SetOnBoolCapability(S, true, ICAP_AUTOMATICROTATE);
  }
  if (P->fAutoDiscardBlankPages != -2) {
    step("ICAP_AUTODISCARDBLANKPAGES");
    SetOneINT32Capability(S, P->fAutoDiscardBlankPages, ICAP_AUTODISCARDBLANKPAGES);
  }
  if (P->fHighlight != -1) {
    step("ICAP_HIGHLIGHT");
    // A value that does not fit 16.16 is dropped by the setter, and the negotiation goes on.
    SetOneDoubleAsFIX32Capability(S, ICAP_HIGHLIGHT, P->fHighlight);
  }
  if (P->fShadow != -1) {
    step("ICAP_SHADOW");
    SetOneDoubleAsFIX32Capability(S, ICAP_SHADOW, P->fShadow);
  }
  if (sendFlags(P->fStandardSize)) {
    step("ICAP_SUPPORTEDSIZES");
    SetIntegerAsUINT16Capability(S, P->fStandardSize, ICAP_SUPPORTEDSIZES);
  }
  if (sendFlags(P->fOrientation)) {
    step("ICAP_ORIENTATION");
    SetIntegerAsUINT16Capability(S, P->fOrientation, ICAP_ORIENTATION);
  }
  step("CAP_INDICATORS");
  SetOnBoolCapability(S, P->fProgressIndicators, CAP_INDICATORS);
  step("CAP_DUPLEXENABLED");
  // Like the indicators above, sent in both states so that the source does not keep an old
  // setting.
  SetOnBoolCapability(S, P->fDuplexEnabled, CAP_DUPLEXENABLED);
  if (P->AcquireFrameEnabled) {
    IETWainLog("  IETW_SetCapabilities : SETACQUIREFRAME");
    // The edges go in the order left, top, right, bottom, the same order in which the fetch stores
    // them.
    SetAcquireFrame(S, P->fAcquireFrame[0], P->fAcquireFrame[1], P->fAcquireFrame[2], P->fAcquireFrame[3]);
  }
  IETWainLog("  IETW_SetCapabilities : end");
  return true;
}
