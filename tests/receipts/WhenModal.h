#pragma once
// For tests of windows that run their own modal loop.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace varnelle::testing {

// Runs fn on the next modal window of type T once it is up (the caller then enters its loop).
template <typename T>
void WhenModal(std::function<void(T*)> fn, int pollMs = 10) {
    auto* poll = new QTimer;
    poll->setInterval(pollMs);
    QObject::connect(poll, &QTimer::timeout, [poll, fn] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            fn(w);
        }
    });
    poll->start();
}

}  // namespace varnelle::testing
