#pragma once
// The browser engine's start for this process, before any window.
#include <string>
#include <vector>

#include "app/StartCheck.h"

namespace varnelle {

// The locale of the engine, its Accept-Language, and the one locale file that must be present.
inline constexpr const char* kEngineLocale = "zh-CN";

// Environment the engine reads when it starts; must run before the application object exists.
// As root (only then) the engine's sandbox is turned off, since the engine refuses to run as root
// with it. Flags that keep the engine off the network and set its locale are appended to the
// user's own QTWEBENGINE_CHROMIUM_FLAGS.
void PrepareEngineEnvironment();

// Where this process's engine will look for its files (the toolkit's folders and the engine's
// own environment overrides). Needs the application object.
EngineFolders LocateEngineFolders();

// Checks the engine's runtime files. When some are missing: one modal error box captioned "Error"
// that lists them one per line, and false.
bool EngineStartCheck();

}  // namespace varnelle
