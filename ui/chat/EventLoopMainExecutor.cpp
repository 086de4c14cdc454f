#include "ui/chat/EventLoopMainExecutor.hpp"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <algorithm>

namespace corvane {

EventLoopMainExecutor& EventLoopMainExecutor::shared() {
    static EventLoopMainExecutor executor;
    return executor;
}

bool EventLoopMainExecutor::isCurrent() const {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

void EventLoopMainExecutor::enqueue(Work work) {
    QCoreApplication* application = QCoreApplication::instance();
    // Without an event loop nothing would ever run it.
    if (application == nullptr) return;
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

void EventLoopMainExecutor::enqueueAt(Clock::time_point deadline, Clock::duration, Work work) {
    // The timer is started on the event loop's thread, where it can fire.
    enqueue([deadline, work = std::move(work)]() mutable {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int milliseconds = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 1 << 30));
        QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(work));
    });
}

}  // namespace corvane
