// Acquisition glue of the I/O component and its format-parameters dialog.
#include <cmath>
#include <memory>

#include "core/iebitmap.h"
#include "core/ieprogress.h"
#include "io/iepreviews.h"
#include "io/iewia.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"

bool TVizidAdIO::Acquire(uint8_t API) {
  // Another acquisition is under way: no image comes from this call.
  if (fAcquireBusy.load()) {
    TFinishScope finish(*this);
    SetAborting(true);
    return false;
  }
  if (QueueAsync([this, API] { Acquire(API); })) return true;
  TFinishScope finish(*this);
  SetAborting(false);
  if (!MakeConsistentBitmap(0)) {
    SetAborting(true);
    return false;
  }
  // A page's size is known only as it arrives: the transfer's own checks
  // bound it, the budget counts what it costs.
  TIELoadScope load(-1, 1);
  bool result = false;
  switch (API) {
    case 0: {
      // The last session's error is not this one's.
      fTWainParams->LastError = 0;
      fTWainParams->LastErrorStr.clear();
      // The scan goes into a scratch bitmap and a copy of Params: a failed or
      // cancelled session leaves the working image and its record as they were.
      TIEBitmap scratch;
      TIOParamsVals params(nullptr);
      params.Assign(*fParams);
      TIOProgressRecord progress = MakeProgress();
      void* window = IETWainWindowOf(this);
      fAcquisitionImage = &scratch;
      try {
        result = IETW_Acquire(&scratch, false, fTWainParams.get(), nullptr, &params, &progress,
                              &fTWainParams->Globals, window, NativePixelFormat());
      } catch (...) {
        fAcquisitionImage = nullptr;
        throw;
      }
      fAcquisitionImage = nullptr;
      result = result && !Aborting() && InstallImage(scratch);
      if (result) {
        TIOParamsOwner* owner = fParams->Owner;
        fParams->Owner = nullptr;
        fParams->Assign(params);
        fParams->Owner = owner;
        if (fAutoAdjustDPI) AdjustDPI();
        UpdateViewDPI();
      }
      break;
    }
    case 1: {
      TIEWia* wia = GetWiaObject();
      wia->TargetBitmap = fIEBitmap;
      result = wia->Transfer(nullptr, false);
      break;
    }
    default:
      break;
  }
  if (result)
    DoUpdate();
  else
    SetAborting(true);
  return result;
}

void TVizidAdIO::DoAcquireBitmap(TIEBitmap* ABitmap, bool& Handled) {
  if (OnAcquireBitmap) OnAcquireBitmap(this, ABitmap, Handled);
}

void TVizidAdIO::ReceiveAcquiredBitmap(TIEBitmap* ABitmap, TIOParamsVals*& ParamsOut) {
  if (!MakeConsistentBitmap(0) || !ABitmap) return;
  bool handled = false;
  DoAcquireBitmap(ABitmap, handled);
  if (handled) return;
  // The acquisition fills in the image's facts through this pointer; the
  // record stays the component's.
  ParamsOut = fParams.get();
  fIEBitmap->Assign(ABitmap);
  if (fAutoAdjustDPI) {
    // The record describes the image just received, whose size the
    // adjustment stretches.
    fParams->Width = fIEBitmap->Width();
    fParams->Height = fIEBitmap->Height();
    AdjustDPI();
  }
  DoUpdate();
}

bool TVizidAdIO::DoPreviews(uint16_t Pages) {
  if (OnDoPreviews) {
    bool handled = false;
    OnDoPreviews(this, handled);
    if (handled) return true;
  }
  if (!MakeConsistentBitmap(0)) return false;
  std::unique_ptr<TfIOPreviews> dialog = IECreatePreviews(this);
  if (!dialog) return false;
  dialog->DefaultLockPreview = (fPreviewsParams & ioppDefaultLockPreview) != 0;
  dialog->ApplyButtonVisible = (fPreviewsParams & ioppApplyButton) != 0;
  dialog->Params = fParams.get();
  dialog->Simplified = fSimplifiedParamsDialogs;
  if (fSimplifiedParamsDialogs) {
    dialog->PageControlHeight = IEScreenDPIY * 122 / 96;
    dialog->FormHeight = IEScreenDPIY * 15 / 4;
  }
  dialog->DitherMethod = fDitherMethod;
  dialog->ApplyLanguage(fMsgLanguage);
  dialog->Font = fPreviewFont;
  // The preview shows the image in 24 bits; the working bitmap itself keeps
  // its format (a 48-bit or CMYK image is not degraded by opening the dialog).
  TIEBitmap* shown = fIEBitmap;
  TIEBitmap copy;
  const TIEPixelFormat format = fIEBitmap->PixelFormat();
  if (format != ie24RGB && format != ie1g && !fIEBitmap->IsEmpty()) {
    copy.Assign(fIEBitmap);
    if (copy.ConvertPixelFormat(ie24RGB)) shown = &copy;
  }
  dialog->SetPreviewImage(shown);
  bool result = false;
  if (dialog->SelectPages(Pages)) {
    if (OnIOPreview) OnIOPreview(this, dialog.get());
    result = dialog->ShowModal() == 1;
  }
  dialog.reset();
  DoUpdate();
  return result;
}

TIEWia* TVizidAdIO::GetWiaObject() {
  if (!fWia) {
    fWia = std::make_shared<TIEWia>(this);
    fWia->ProgressCallback = [this](int32_t per) {
      DoProgress(this, per);
      return !Aborting();
    };
  }
  return fWia.get();
}
