// Where the volume change monitor reads the mount table and how it waits for the next change: the
// kernel's mountinfo file signals a change with POLLPRI; tests substitute a table they edit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/volumes/MountTable.hpp"

namespace corvane {

class MountTableWatch {
public:
    virtual ~MountTableWatch() = default;
    virtual std::vector<MountEntry> read() = 0;
    // Returns when the table may have changed, after the timeout, or soon after wake().
    virtual void wait(std::chrono::milliseconds timeout) = 0;
    // Ends a wait in progress (or the next one) early; safe from any thread.
    virtual void wake() = 0;
};

class MountInfoWatch final : public MountTableWatch {
public:
    explicit MountInfoWatch(std::string path = "/proc/self/mountinfo");
    ~MountInfoWatch() override;
    MountInfoWatch(const MountInfoWatch&) = delete;
    MountInfoWatch& operator=(const MountInfoWatch&) = delete;

    std::vector<MountEntry> read() override;
    void wait(std::chrono::milliseconds timeout) override;
    void wake() override;

private:
    std::string path;
    int tableFd = -1;  // held open: POLLPRI reports changes since the last read through it
    int wakeFd = -1;   // an eventfd
};

}  // namespace corvane
