/*
 * Tests the effective user id, which governs privileges, and sets variables with setenv's
 * overwrite argument on.
 */
#include "app/ProcessPlatform.h"

#include <unistd.h>
#include <cstdlib>

namespace varnelle {

bool RunsAsSuperuser() { return ::geteuid() == 0; }

void SetProcessEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

const char* const kEngineProcessFile = "QtWebEngineProcess";

}  // namespace varnelle
