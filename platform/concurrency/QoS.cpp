/*
 * Turns a quality-of-service class into a nice level for one thread and reports what the kernel
 * granted. The target is computed from the process's level plus the class offset, set through a
 * ThreadPriorityControl, then read back, so the outcome rests on the level observed rather than on
 * the call's return code.
 */
#include "platform/concurrency/QoS.hpp"

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace corvane {

std::string_view qosClassName(QoSClass qos) {
    switch (qos) {
        case QoSClass::userInteractive:
            return "userInteractive";
        case QoSClass::userInitiated:
            return "userInitiated";
        case QoSClass::defaultClass:
            return "default";
        case QoSClass::utility:
            return "utility";
        case QoSClass::background:
            return "background";
    }
    return "default";
}

int niceOffset(QoSClass qos) {
    switch (qos) {
        case QoSClass::userInteractive:
            return -4;
        case QoSClass::userInitiated:
            return -2;
        case QoSClass::defaultClass:
            return 0;
        case QoSClass::utility:
            return 4;
        case QoSClass::background:
            return 10;
    }
    return 0;
}

namespace {

class SystemThreadPriorityControl final : public ThreadPriorityControl {
public:
    // The process id is also the main thread's id, so this reads the main thread's level.
    int processNice() const override { return readNice(::getpid()); }
    int threadNice(pid_t tid) const override { return readNice(tid); }
    int setThreadNice(pid_t tid, int nice) override {
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return 0;
        return errno;
    }

private:
    static int readNice(pid_t tid) {
        // getpriority may legitimately return -1; errno tells a failure apart.
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        // A failed read, such as for a thread that has ended, counts as nice 0.
        return errno == 0 ? value : 0;
    }
};

}  // namespace

std::shared_ptr<ThreadPriorityControl> systemThreadPriorityControl() {
    return std::make_shared<SystemThreadPriorityControl>();
}

QoSOutcome applyQoS(QoSClass qos, pid_t tid, ThreadPriorityControl& control) {
    QoSOutcome outcome;
    outcome.requested = qos;
    // The base is the process level, not the thread's own, so applying a class again to a worker
    // does not add the offset twice. With the process at 18, background asks for 28 and is clamped
    // to 19.
    outcome.requestedNice = std::clamp(control.processNice() + niceOffset(qos), -20, 19);
    const int current = control.threadNice(tid);
    if (current != outcome.requestedNice) {
        // A refusal (EPERM/EACCES when raising) leaves the thread where it was.
        (void)control.setThreadNice(tid, outcome.requestedNice);
    }
    // Read back even after a refusal: with process and thread at 0, a refused userInteractive
    // gives requested -4, effective 0 and tookEffect false.
    outcome.effectiveNice = control.threadNice(tid);
    outcome.tookEffect = outcome.effectiveNice == outcome.requestedNice;
    return outcome;
}

QoSOutcome applyQoSToCurrentThread(QoSClass qos) {
    SystemThreadPriorityControl control;
    return applyQoS(qos, ::gettid(), control);
}

}  // namespace corvane
