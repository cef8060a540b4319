/*
 * Turns SIGTERM and SIGINT into a call of close on the context's thread: the handler writes a byte
 * to a pipe, and a socket notifier on the read end wakes the event loop. The pipe exists before
 * the handlers are installed, so they find a valid descriptor.
 */
#include "app/TerminateSignal.h"

#include <QObject>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace varnelle {
namespace {

int gSignalPipe[2] = {-1, -1};

// Only a write to the pipe is safe in a signal handler; the window thread reads it.
void OnTerminateSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

void CloseOnTerminateSignal(QObject* context, std::function<void()> close) {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [close = std::move(close)] {
        char buffer[16];
        // Empties the pipe, so several waiting signals lead to one close; the non-blocking read
        // fails once nothing is left.
        while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
        }
        close();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace varnelle
