#include "app/TerminateSignal.h"

#include <windows.h>

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace varnelle {
namespace {

QPointer<QObject> gContext;
std::function<void()> gClose;

// Runs on a thread the system starts for the event: the close is queued to the window thread.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (QObject* context = gContext.data()) {
                QMetaObject::invokeMethod(
                    context, [] { gClose(); }, Qt::QueuedConnection);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void CloseOnTerminateSignal(QObject* context, std::function<void()> close) {
    gContext = context;
    gClose = std::move(close);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace varnelle
