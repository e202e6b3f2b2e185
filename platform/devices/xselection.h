// Reading what another program offers on an X selection, on a connection of
// its own: any thread may read, so that the bytes of a large image never pass
// through the GUI thread's connection (the toolkit reads them there, waiting
// until the last byte is in).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum TXSelectionRead {
  xsrRead,       // Bytes hold what the owner sent
  xsrNoDisplay,  // the display could not be reached
  xsrNoOwner,    // nobody holds the selection
  xsrRefused,    // the owner did not convert the selection to the target
  xsrTimedOut,   // the owner stopped sending (no step within the wait, or the whole over its time)
  xsrTooLarge,   // more than MaxBytes were offered
};

struct TXSelectionLimits {
  int64_t MaxBytes = int64_t{1} << 30;
  int StepMs = 5000;    // the longest wait for one answer of the owner
  int TotalMs = 60000;  // the longest whole transfer
};

// The selection (for example "CLIPBOARD") converted to Target (for example
// "image/png") by its owner and read whole, in one reply or in the
// incremental transfer the owner chooses for large data. Display is a display
// name as in $DISPLAY; empty takes $DISPLAY.
TXSelectionRead XSelectionRead(const std::string& Display, const std::string& Selection, const std::string& Target,
                               std::vector<uint8_t>& Bytes, const TXSelectionLimits& Limits = {});

// The types the selection's owner offers (its answer to TARGETS), by name.
TXSelectionRead XSelectionTargets(const std::string& Display, const std::string& Selection,
                                  std::vector<std::string>& Targets, const TXSelectionLimits& Limits = {});
