// Quality-of-service classes for threads and queues, applied as Linux nice levels on a
// best-effort basis: lowering a thread's priority always works, raising it only where the
// process is permitted to (CAP_SYS_NICE or RLIMIT_NICE). The outcome says what was asked
// for and what the thread actually got.
#pragma once

#include <sys/types.h>
#include <memory>
#include <string_view>

namespace corvane {

enum class QoSClass { userInteractive, userInitiated, defaultClass, utility, background };

// "userInteractive", "userInitiated", "default", "utility", "background".
std::string_view qosClassName(QoSClass qos);

// Nice offset of a class relative to the process's own nice level (negative = higher priority).
int niceOffset(QoSClass qos);

// What applying a class to a thread achieved.
struct QoSOutcome {
    QoSClass requested = QoSClass::defaultClass;
    int requestedNice = 0;    // the nice level the class asks for
    int effectiveNice = 0;    // the nice level the thread runs at afterwards
    bool tookEffect = false;  // effectiveNice == requestedNice

    bool operator==(const QoSOutcome&) const = default;
};

// Seam over the kernel's per-thread nice level, so tests can stand in for a process that
// may not raise priority.
class ThreadPriorityControl {
public:
    virtual ~ThreadPriorityControl() = default;
    // Nice level of the process (its main thread): the base the classes are relative to.
    virtual int processNice() const = 0;
    virtual int threadNice(pid_t tid) const = 0;
    // Returns 0 or the errno of the refusal.
    virtual int setThreadNice(pid_t tid, int nice) = 0;
};

// The real control (getpriority/setpriority on the thread id).
std::shared_ptr<ThreadPriorityControl> systemThreadPriorityControl();

// Applies `qos` to thread `tid`: the target is the process nice plus the class offset,
// clamped to [-20, 19]. A lower priority is always set; a higher one is attempted and
// left as it was when refused.
QoSOutcome applyQoS(QoSClass qos, pid_t tid, ThreadPriorityControl& control);

// Applies `qos` to the calling thread with the system control.
QoSOutcome applyQoSToCurrentThread(QoSClass qos);

}  // namespace corvane
