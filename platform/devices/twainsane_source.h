// Internal to the source manager: an open source and the helpers its
// capability map and transfers share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/devices/twainsane.h"

struct TTwainSaneManager::Source {
  TW_IDENTITY Identity{};
  // Capabilities the source keeps itself.
  TW_UINT16 PixelFlavor = 0;   // TWPF_CHOCOLATE
  TW_UINT16 XferMech = 0;      // TWSX_NATIVE
  bool Indicators = true;
  bool AutoFeed = false;
  bool UndefinedImageSize = false;
  std::string FileName;  // of file transfers
  // The page being transferred.
  struct TPage {
    bool Started = false;   // sane_start done
    bool Complete = false;  // read whole
    bool Done = false;      // transferred (XFERDONE)
    bool Streaming = false;  // strips read straight from the device
    size_t Bytes = 0;        // read so far while streaming
    TSaneParameters First;  // parameters of the first frame
    std::vector<uint8_t> Data;
    size_t Stride = 0;
    int32_t Width = 0, Lines = 0, Samples = 1, Depth = 8;
    size_t NextRow = 0;
    double XRes = 0, YRes = 0;  // dpi, read before the scan started
  } Page;
  std::string Device;
  void* Handle = nullptr;
  int State = 4;
  TW_UINT16 Condition = TWCC_SUCCESS;
  // The device's own words for the last failure (SANE's status text), told
  // through DAT_STATUSUTF8; empty when the failure was the manager's.
  std::string Reason;
  TW_HANDLE Window = nullptr;
  std::vector<TSaneOption> Options;

  void Reload(TSaneInterface& sane) {
    Options.clear();
    int n = sane.OptionCount(Handle);
    for (int i = 0; i < n; ++i) {
      TSaneOption o;
      if (!sane.GetOption(Handle, i, o)) o = TSaneOption(), o.Type = svGroup;
      Options.push_back(std::move(o));
    }
  }
  int Find(const std::string& name) const {
    for (size_t i = 1; i < Options.size(); ++i)
      if (Options[i].Name == name) return static_cast<int>(i);
    return -1;
  }
};

// The TWAIN condition of a failed SANE call (JAMMED, NO_MEM, INVAL,
// DEVICE_BUSY, ACCESS_DENIED; anything else a general failure).
TW_UINT16 TWSaneCondition(int status);
// SANE's text for a status ("Error during device I/O").
std::string TWSaneStatusText(int status);

// FIX32 items and SANE fixed words are both 16.16.
TW_UINT32 TWSaneFixItem(int32_t fixed);
int32_t TWSaneFixFromItem(TW_UINT32 item);
