// The vector view's stream members: its objects as an IEV stream, and the
// container of its layers and objects. Loads parse into a new store and swap
// it in only when everything was read.
#include <memory>
#include <optional>
#include <string>

#include "core/iestreams.h"
#include "platform/base/stream.h"
#include "views/ievect.h"
#include "views/ievectstream.h"
#include "platform/base/processrole.h"

void TVizidAdVect::SaveObjectsToStream(TStream& stream) {
  SyncEditedText();
  IEVWriteObjectsStream(*fStore, stream);
}

void TVizidAdVect::SaveObjectsSnapshot(TStream& stream) {
  SyncEditedText();
  IEVWriteObjectsStream(*fStore, stream, true);
}

bool TVizidAdVect::LoadObjectsSnapshot(TStream& stream) {
  // The view's own undo snapshot.
  TIEReadingOwnBytes own(ieobViewStreams);
  std::unique_ptr<TIEVObjectStore> loaded = IEVReadObjectsStream(stream, *fStore, true);
  if (!loaded) return false;
  InstallObjects(*loaded);
  return true;
}

// Editing ends quietly before the objects go, so no editor outlives its object.
void TVizidAdVect::InstallObjects(TIEVObjectStore& loaded) {
  EndTextEditing(false);
  IEVInstallObjects(*fStore, loaded);
}

bool TVizidAdVect::LoadObjectsFromStream(TStream& stream) {
  std::unique_ptr<TIEVObjectStore> loaded = IEVReadObjectsStream(stream, *fStore);
  if (!loaded) return false;
  InstallObjects(*loaded);
  return true;
}

bool TVizidAdVect::LoadObjectsFromFile(const std::string& fileName) {
  if (fileName.empty()) return false;
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream buffered(file, false, 65536);
  return LoadObjectsFromStream(buffered);
}

void TVizidAdVect::SaveLayersAndObjectsToStream(TStream& stream, int32_t code) {
  WriteLayersAndObjects(stream, code, false);
}

void TVizidAdVect::SaveLayersAndObjectsSnapshot(TStream& stream, int32_t code) {
  WriteLayersAndObjects(stream, code, true);
}

bool TVizidAdVect::LoadLayersAndObjectsFromStream(TStream& stream) { return ReadLayersAndObjects(stream, false); }

bool TVizidAdVect::LoadLayersAndObjectsSnapshot(TStream& stream) { return ReadLayersAndObjects(stream, true); }

void TVizidAdVect::WriteLayersAndObjects(TStream& stream, int32_t code, bool snapshot) {
  SyncEditedText();
  IEVWriteContainer(
      stream,
      [this, code, snapshot](TStream& s) { return snapshot ? LayersSaveSnapshot(s, code) : LayersSaveToStream(s, code); },
      *fStore, snapshot);
}

bool TVizidAdVect::ReadLayersAndObjects(TStream& stream, bool snapshot) {
  // A snapshot is the view's own undo stream; any other is outside input.
  std::optional<TIEReadingOwnBytes> own;
  if (snapshot) own.emplace(ieobViewStreams);
  int64_t start = 0;
  try {
    start = stream.Position();
  } catch (...) {
    return false;
  }
  int64_t iev = 0, layers = 0;
  std::unique_ptr<TIEVObjectStore> loaded;
  if (IEVReadContainerHead(stream, iev, layers)) {
    // The objects are read first; the layers load checks its whole stream
    // before it changes the layers, so a failure of either changes nothing.
    try {
      stream.SetPosition(iev);
      loaded = IEVReadObjectsStream(stream, *fStore, snapshot);
    } catch (...) {
      loaded.reset();
    }
  }
  if (loaded) {
    const int64_t end = stream.Position();
    bool layersRead = false;
    EndTextEditing(false);
    try {
      stream.SetPosition(layers);
      layersRead = snapshot ? LayersLoadSnapshot(stream) : LayersLoadFromStream(stream);
    } catch (...) {
      layersRead = false;
    }
    if (layersRead) {
      InstallObjects(*loaded);
      stream.SetPosition(end);
      return true;
    }
  }
  try {
    stream.SetPosition(start);
  } catch (...) {
  }
  return false;
}

bool TVizidAdVect::LoadLayersAndObjectsFromFile(const std::string& fileName) {
  if (fileName.empty()) return false;
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream buffered(file, false, 65536);
  return LoadLayersAndObjectsFromStream(buffered);
}

bool IEVInstallIntoView(TIEAbstractView& view, TIEVObjectStore& loaded) {
  auto* vect = dynamic_cast<TVizidAdVect*>(&view);
  if (!vect) return false;
  vect->InstallObjects(loaded);
  return true;
}
