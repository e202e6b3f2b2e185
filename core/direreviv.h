// The imaging core in one include: image model, helpers, settings, memory.
// Units of the core add their headers here as they land.
#pragma once
#include "core/zodizevi.h"
#include "core/ieutils.h"
#include "core/iememory.h"
#include "core/iefilebuffer.h"
#include "core/iebitmap.h"
#include "core/iehelpers.h"
