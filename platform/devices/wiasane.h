// Scanners for the image-acquisition device manager, over the SANE layer the
// TWAIN source manager uses (platform/devices/twainsane.h): each SANE device
// is a scanner with a root folder and one image item; a transfer is one scan
// with the device's current options.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices/wiadevmgr.h"

class TSaneInterface;
struct TSaneParameters;

// The scanners SANE lists through Sane (which the source initialises while it
// lists and its devices live). The device manager lists libsane's scanners
// by default; tests pass their own interface.
std::shared_ptr<TWiaDeviceSource> IEWiaSaneScannerSource(std::shared_ptr<TSaneInterface> Sane);

// One page read from a SANE device: whole rows, three-pass frames
// interleaved, 16-bit samples cut to their high byte.
struct TWiaSanePage {
  int32_t Width = 0, Height = 0;
  int32_t Channels = 1;  // 1 gray, 3 RGB
  int32_t Depth = 8;     // 1 or 8 after the cut
  size_t Stride = 0;     // bytes of one row in Data
  std::vector<uint8_t> Data;
};

// Starts a scan (sane_start) and reads its page to the end (every frame, up
// to SANE's end of file); ssGood or the failing status. The caller cancels
// the scan afterwards (or starts the feeder's next page).
int IEWiaReadSanePage(TSaneInterface& Sane, void* Handle, TWiaSanePage& Page);

// The page as a device-independent bitmap: information header, palette and
// bottom-up rows padded to 4 bytes; with FileHeader the 14-byte file header
// first. HeaderBytes receives where the rows begin. Resolutions in dpi (0
// leaves the header's resolution 0).
std::vector<uint8_t> IEWiaPageToDIB(const TWiaSanePage& Page, double DpiX, double DpiY, bool FileHeader,
                                    size_t& HeaderBytes);
