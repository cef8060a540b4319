#pragma once
// Windows only: the window that owns what the shell shows when a link is opened.

namespace varnelle {

// window is an HWND; null (the default) gives the shell no owner.
void SetLinkOwnerWindow(void* window);

}  // namespace varnelle
