// The soft-shadow parameters of a thumbnail and of a vector object.
#pragma once
#include <cstdint>

#include "platform/graphics/color.h"

struct TIEVSoftShadow {
  bool Enabled = false;
  double Radius = 3.0;
  int32_t OffsetX = 3, OffsetY = 3;
  int32_t Intensity = 100;       // per cent
  TColor ShadowColor = clBlack;  // $BBGGRR
  bool operator==(const TIEVSoftShadow&) const = default;
};
