#pragma once
// The system ending the program reaches the window thread as one call of close, queued to
// context: SIGTERM and SIGINT on Linux (TerminateSignalPosix.cpp); on Windows the console's
// Ctrl+C, Ctrl+Break, close, logoff and shutdown events (TerminateSignalWin.cpp). There is no
// operator to answer then, so close is expected to end the program without asking.
#include <functional>

class QObject;

namespace varnelle {

void CloseOnTerminateSignal(QObject* context, std::function<void()> close);

}  // namespace varnelle
