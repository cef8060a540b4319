#pragma once
#include <string>

namespace varnelle {

// Asks the desktop to open a link, given in the local code page: starts the system's URL opener
// with the link as its one argument, never through a shell, and returns at once without looking
// at the result. On Linux the opener is xdg-open (or the program named by VARNELLE_LINK_OPENER),
// and it gets the link in UTF-8; on Windows the shell gets the local text as it is.
// At most kMaxLinkOpeners openers run at once (Linux): a link asked for while they all still run
// is not opened, and the log says so.
void OpenLink(const std::string& link);

inline constexpr int kMaxLinkOpeners = 4;

}  // namespace varnelle
