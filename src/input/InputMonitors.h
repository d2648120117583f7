#pragma once

// The two session-wide keyboard monitors: the push-to-talk shortcut and Escape.
#include "input/GlobalEscapeKeyMonitor.h"
#include "input/GlobalHotKeyMonitor.h"
