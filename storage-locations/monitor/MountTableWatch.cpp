/*
 * Reads the mount table through a descriptor that stays open, and sleeps in poll until that
 * descriptor reports a change, wake() bumps an eventfd, or the timeout passes. Reading falls back
 * to opening the table by path when the held descriptor is missing or fails.
 */
#include "storage-locations/monitor/MountTableWatch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvane {

MountInfoWatch::MountInfoWatch(std::string path) : path(std::move(path)) {
    tableFd = ::open(this->path.c_str(), O_RDONLY | O_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MountInfoWatch::~MountInfoWatch() {
    if (tableFd >= 0) ::close(tableFd);
    if (wakeFd >= 0) ::close(wakeFd);
}

std::vector<MountEntry> MountInfoWatch::read() {
    if (tableFd < 0) return readMountTable(path);
    // Reading through the polled descriptor acknowledges the change it reported.
    std::string text;
    char buffer[16384];
    // Without the rewind, a second call would start at the end of the file and return an empty
    // table.
    if (::lseek(tableFd, 0, SEEK_SET) < 0) return readMountTable(path);
    for (;;) {
        const ssize_t count = ::read(tableFd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return readMountTable(path);
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return parseMountInfo(text);
}

void MountInfoWatch::wait(std::chrono::milliseconds timeout) {
    pollfd fds[2]{};
    nfds_t count = 0;
    // The eventfd goes in first, so fds[0] is the wake entry whenever wakeFd is valid.
    if (wakeFd >= 0) fds[count++] = pollfd{wakeFd, POLLIN, 0};
    if (tableFd >= 0) fds[count++] = pollfd{tableFd, POLLPRI, 0};
    const int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
    if (ready > 0 && wakeFd >= 0 && (fds[0].revents & POLLIN)) {
        // Reading resets the eventfd's counter; left undrained, it would make later waits return
        // at once.
        std::uint64_t drained = 0;
        [[maybe_unused]] const auto ignored = ::read(wakeFd, &drained, sizeof drained);
    }
}

void MountInfoWatch::wake() {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wakeFd, &one, sizeof one);
}

}  // namespace corvane
