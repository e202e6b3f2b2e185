/*
 * Starts and stops the vector unit, and ties the view to the object store it owns. The store
 * reports back through callbacks set in the constructor, which repaint the view, pass on selection
 * and object changes, and prepare for removals. The Do methods turn such reports into the public
 * events and do not call an event that has no handler. Two flags follow the objects: one records
 * that they changed, the other limits the before-change event to once per change.
 */
#include "views/ievect.h"

#include <algorithm>

#include "platform/base/clipformats.h"
#include "views/ievectstream.h"
#include "views/ietextformat.h"

void IEVectCustomClassesInit();
void IEVectCustomClassesFree();
void IEVMergeForLoads(TIEVObjectStore& store, TIEBitmap& bitmap);

uint32_t IEVectClipboardFormat = 0;

void IEVectInit() {
  IEVectClipboardFormat = RegisterClipboardFormat("VIZIDAD VECT");
  // The formatted-text editor's keys: Ctrl with L, E, R, J (alignments), C,
  // X, V (clipboard), F (font), B, I, U (styles) and G (background colour).
  TIETextShortcuts keys;
  keys.AlignLeft = iescCtrl | 'L';
  keys.Center = iescCtrl | 'E';
  keys.AlignRight = iescCtrl | 'R';
  keys.Justify = iescCtrl | 'J';
  keys.Copy = iescCtrl | 'C';
  keys.Cut = iescCtrl | 'X';
  keys.Paste = iescCtrl | 'V';
  keys.Font = iescCtrl | 'F';
  keys.Bold = iescCtrl | 'B';
  keys.Italic = iescCtrl | 'I';
  keys.Underline = iescCtrl | 'U';
  keys.BackColor = iescCtrl | 'G';
  // This replaces the whole process-wide set, so shortcuts chosen before this start-up are lost.
  IESetTextShortcuts(keys);
  IEVectCustomClassesInit();
  IEVectStreamInit();
  // Loads without a view draw their objects as a view's merge does.
  IEVSetMergeProc(&IEVMergeForLoads);
}

// Takes the steps of IEVectInit back in reverse order, the merge hook first. The clipboard
// identifier and the shortcuts keep their values.
void IEVectFree() {
  IEVSetMergeProc(nullptr);
  IEVectStreamFree();
  IEVectCustomClassesFree();
}

TVizidAdVect::TVizidAdVect(QWidget* parent)
    : TVizidAdView(parent), fStore(std::make_unique<TIEVObjectStore>(TFont())) {
  MeasureHintFont.Color = clBlack;
  MeasureHintFont.Style = fsBold;
  fStore->OnRepaint = [this] { Update(); };
  fStore->OnSelectionChange = [this] {
    // While a band selection is under way the event is held back, so a handler is not called for
    // each object it touches.
    if (OnSelectObject && !fBatchSelecting) OnSelectObject(this);
  };
  fStore->OnObjectsChanged = [this] { DoVectorialChanged(); };
  fStore->OnBeforeRemove = [this] {
    // The editor closes before the snapshot is taken, so the saved state is not one with an edit
    // still open.
    CloseTextEditor();
    AutoSaveObjUndo();
  };
  CreateTextEditors();
}

// The store is a member and is destroyed after this body, when members declared after it are
// already gone. A callback still set could then run on a half-destroyed view.
TVizidAdVect::~TVizidAdVect() {
  // Editing ends first, while the view is whole, and reports nothing.
  DestroyTextEditors();
  // The objects' callbacks reach this view: none may run while it goes.
  fStore->OnRepaint = nullptr;
  fStore->OnSelectionChange = nullptr;
  fStore->OnObjectsChanged = nullptr;
  fStore->OnBeforeRemove = nullptr;
}

void TVizidAdVect::Assign(TVizidAdView* source) {
  if (source == this) return;
  // A null source gives a null vect as well, so it takes the same path as a plain view and the
  // objects are removed.
  auto* vect = dynamic_cast<TVizidAdVect*>(source);
  // Text still being typed in the source's editor is put into its object first; otherwise the copy
  // would miss it.
  if (vect) vect->SyncEditedText();
  TVizidAdView::Assign(source);
  if (!vect) {
    CloseTextEditor();
    fStore->RemoveAllObjects();
    return;
  }
  // Removes, copies and reports the change once more, then repaints.
  fStore->Assign(*vect->fStore);
}

void TVizidAdVect::SetZoomObjectsWidth(bool v) {
  fZoomObjectsWidth = v;
  Update();
}

void TVizidAdVect::SetBitmapResampleFilter(TResampleFilter v) {
  fBitmapResampleFilter = v;
  Update();
}

void TVizidAdVect::SetObjAntialias(bool v) {
  if (v == fObjAntialias) return;
  fObjAntialias = v;
  Update();
}

// A null or empty picture clears the image but leaves GripSize as the last picture set it. A 12 x
// 9 picture gives a half-size of 6.
void TVizidAdVect::SetObjGripImage(const TBitmap* picture) {
  if (!picture || picture->Empty()) {
    fGripImage.Bitmap()->SetSize(0, 0);
    return;
  }
  fGripImage.Bitmap()->Assign(*picture);
  GripSize = std::max(fGripImage.Width(), fGripImage.Height()) / 2;
}

void TVizidAdVect::DoVectorialChanged() {
  // Both flags are set before the event, so a handler sees the new state and may clear the changed
  // flag itself.
  fObjectsChanged = true;
  fBeforeChangeArmed = true;
  if (OnVectorialChanged) OnVectorialChanged(this);
}

void TVizidAdVect::DoBeforeVectorialChanged() {
  if (!fBeforeChangeArmed) return;
  // Disarming before the call keeps a handler that changes objects from firing the event again.
  // Three calls in a row fire once; the next can fire only after DoVectorialChanged.
  fBeforeChangeArmed = false;
  if (OnBeforeVectorialChanged) OnBeforeVectorialChanged(this);
}

void TVizidAdVect::DoObjectMoveResize(int32_t hobj, int32_t grip, int32_t& offsetX, int32_t& offsetY) {
  // The offsets go by reference, so the handler can alter or cancel the movement the caller then
  // sees.
  if (OnObjectMoveResize) OnObjectMoveResize(this, hobj, grip, offsetX, offsetY);
}

void TVizidAdVect::DoObjectClick(int32_t hobj) {
  if (OnObjectClick) OnObjectClick(this, hobj);
}

void TVizidAdVect::DoObjectDblClick(int32_t hobj) {
  if (OnObjectDblClick) OnObjectDblClick(this, hobj);
}

void TVizidAdVect::DoObjectOver(int32_t hobj) {
  if (OnObjectOver) OnObjectOver(this, hobj);
}

void TVizidAdVect::DoNewObject(int32_t hobj) {
  if (OnNewObject) OnNewObject(this, hobj);
}

void TVizidAdVect::DoUserSelectObject(int32_t hobj) {
  if (OnUserSelectObject) OnUserSelectObject(this, hobj);
}

void TVizidAdVect::DoUserDeselectObject(int32_t hobj) {
  if (OnUserDeselectObject) OnUserDeselectObject(this, hobj);
}
