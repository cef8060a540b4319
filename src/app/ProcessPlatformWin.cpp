/*
 * Reports no superuser and sets variables through _putenv_s, which removes a variable given an
 * empty value.
 */
#include "app/ProcessPlatform.h"

#include <cstdlib>

namespace varnelle {

bool RunsAsSuperuser() { return false; }

void SetProcessEnvironment(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }

const char* const kEngineProcessFile = "QtWebEngineProcess.exe";

}  // namespace varnelle
