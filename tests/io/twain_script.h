// A scripted TWAIN source manager for session tests: it records every triplet
// and answers from a small model (sources by name, a source that posts
// MSG_XFERREADY when enabled) unless the test's script answers first.
#pragma once
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/ietwain.h"
#include "platform/devices/twain.h"

struct TTwainCall {
  bool ToSource = false;
  TW_UINT32 DG = 0;
  TW_UINT16 DAT = 0;
  TW_UINT16 MSG = 0;
  TW_UINT16 Cap = 0;  // for DAT_CAPABILITY
  TW_UINT16 ConType = 0;
  std::string Name;  // ProductName of a DAT_IDENTITY call
  bool operator==(const TTwainCall& o) const {
    return ToSource == o.ToSource && DG == o.DG && DAT == o.DAT && MSG == o.MSG;
  }
};

struct TTwainScript {
  std::vector<std::string> Sources{"Scanner A", "Scanner B"};
  std::vector<TTwainCall> Calls;
  int Loads = 0, Frees = 0;
  bool NoEntry = false;
  TW_UINT16 Condition = 0;
  // Answers a call first: return true with the code in rc to take it.
  std::function<bool(const TTwainCall& call, void* data, TW_UINT16& rc)> Answer;
  TW_UINT32 OpenedId = 0;
  size_t next = 0;

  bool Has(TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG) const {
    for (const TTwainCall& c : Calls)
      if (c.DG == DG && c.DAT == DAT && c.MSG == MSG) return true;
    return false;
  }
  // The calls of one data argument type, in order, as messages.
  std::vector<TW_UINT16> Messages(TW_UINT16 DAT) const {
    std::vector<TW_UINT16> out;
    for (const TTwainCall& c : Calls)
      if (c.DAT == DAT) out.push_back(c.MSG);
    return out;
  }
};

class TScriptedDSM : public TTwainLibrary {
public:
  explicit TScriptedDSM(std::shared_ptr<TTwainScript> s) : s_(std::move(s)) { ++s_->Loads; }
  ~TScriptedDSM() override { ++s_->Frees; }
  bool HasEntry() const override { return !s_->NoEntry; }
  TW_UINT16 DSM_Entry(TW_IDENTITY*, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                      void* pData) override {
    TTwainCall call;
    call.ToSource = pDest != nullptr;
    call.DG = DG;
    call.DAT = DAT;
    call.MSG = MSG;
    if (DAT == DAT_CAPABILITY && pData) {
      call.Cap = static_cast<TW_CAPABILITY*>(pData)->Cap;
      call.ConType = static_cast<TW_CAPABILITY*>(pData)->ConType;
    }
    if (DAT == DAT_IDENTITY && pData)
      call.Name = std::string(static_cast<TW_IDENTITY*>(pData)->ProductName,
                              strnlen(static_cast<TW_IDENTITY*>(pData)->ProductName, 34));
    if (DAT == DAT_STATUS) {
      static_cast<TW_STATUS*>(pData)->ConditionCode = status_;
      return TWRC_SUCCESS;
    }
    // A source of before DAT_STATUSUTF8: it has no words of its own.
    if (DAT == DAT_STATUSUTF8) return TWRC_FAILURE;
    s_->Calls.push_back(call);
    TW_UINT16 rc = 0;
    status_ = s_->Condition;
    if (s_->Answer && s_->Answer(call, pData, rc)) return rc;
    return Model(call, pDest, pData);
  }

private:
  TW_UINT16 Model(const TTwainCall& c, TW_IDENTITY* dest, void* data) {
    switch (c.DAT) {
      case DAT_PARENT:
        if (c.MSG == MSG_OPENDSM) parent_ = *static_cast<TW_HANDLE*>(data);
        return TWRC_SUCCESS;
      case DAT_IDENTITY: {
        auto* id = static_cast<TW_IDENTITY*>(data);
        if (c.MSG == MSG_GETFIRST) s_->next = 0;
        if (c.MSG == MSG_GETFIRST || c.MSG == MSG_GETNEXT) {
          if (s_->next >= s_->Sources.size()) return TWRC_ENDOFLIST;
          std::memset(id, 0, sizeof *id);
          id->Id = static_cast<TW_UINT32>(s_->next + 1);
          std::strncpy(id->ProductName, s_->Sources[s_->next].c_str(), 33);
          ++s_->next;
          return TWRC_SUCCESS;
        }
        if (c.MSG == MSG_OPENDS) {
          if (id->Id == 0) id->Id = 1;
          s_->OpenedId = id->Id;
        }
        return TWRC_SUCCESS;
      }
      case DAT_USERINTERFACE:
        if (c.MSG == MSG_ENABLEDS || c.MSG == MSG_ENABLEDSUIONLY)
          TWPostMessage(parent_, WM_TWAIN_SOURCE, c.MSG == MSG_ENABLEDS ? MSG_XFERREADY : MSG_CLOSEDSOK,
                        static_cast<intptr_t>(dest ? dest->Id : 0));
        return TWRC_SUCCESS;
      case DAT_EVENT: {
        auto* ev = static_cast<TW_EVENT*>(data);
        const auto* msg = static_cast<const TWMsg*>(ev->pEvent);
        ev->TWMessage = MSG_NULL;
        if (!msg || msg->message != WM_TWAIN_SOURCE) return TWRC_NOTDSEVENT;
        ev->TWMessage = static_cast<TW_UINT16>(msg->wParam);
        return TWRC_DSEVENT;
      }
      case DAT_PENDINGXFERS:
        static_cast<TW_PENDINGXFERS*>(data)->Count = 0;
        return TWRC_SUCCESS;
      case DAT_CAPABILITY:
      case DAT_IMAGELAYOUT:
        status_ = TWCC_CAPUNSUPPORTED;
        return TWRC_FAILURE;
      default:
        return TWRC_SUCCESS;
    }
  }
  std::shared_ptr<TTwainScript> s_;
  TW_HANDLE parent_ = nullptr;
  TW_UINT16 status_ = 0;
};

// Installs the scripted manager as the loader for the life of the object.
class TScriptedLoader {
public:
  explicit TScriptedLoader(std::shared_ptr<TTwainScript> s) {
    SetTwainSourceManagerLoader([s]() -> TTwainLibrary* { return new TScriptedDSM(s); });
  }
  ~TScriptedLoader() { SetTwainSourceManagerLoader(nullptr); }
};

// A container handle with the given bytes.
inline TW_HANDLE MakeBlock(const std::vector<uint8_t>& bytes) {
  TW_HANDLE h = TWGlobalAlloc(GHND, bytes.size());
  if (void* p = TWGlobalLock(h)) {
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    TWGlobalUnlock(h);
  }
  return h;
}

// Parameters whose sources are known and capabilities fetched, so a session
// runs alone on the scripted manager.
inline void Prepare(TIETWainParams& p, const std::vector<std::string>& names) {
  p.fSourceList.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    TW_IDENTITY id{};
    id.Id = static_cast<TW_UINT32>(i + 1);
    std::strncpy(id.ProductName, names[i].c_str(), 33);
    p.fSourceList.push_back(id);
  }
  p.fSourceListFilled = true;
  p.SetCapabilitiesValid(true);
  p.VisibleDialog = false;
}
