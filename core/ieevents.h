// Event shapes shared by the whole imaging family.
#pragma once
#include <functional>

#include "platform/base/component.h"

// A handler without arguments beyond its sender (OnFinishWork and the like).
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Progress of a long operation: per is a whole per cent, 0..100. A handler
// bound to its object; empty means absent.
using TIEProgressEvent = std::function<void(TObject* Sender, int per)>;
