/*
 * Splits a descriptor's bytes into lines through one fixed buffer that fill() refills and next()
 * consumes. Bytes from position_ up to length_ are still unread, so a line spanning several reads
 * is gathered piece by piece in the caller's string. End of input and a read error are both
 * remembered, so later calls do not read again. openTraceForReading yields a descriptor for this,
 * which its caller must close.
 */
#include "run-control/traces/TraceLineReader.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {
constexpr std::size_t readChunkBytes = std::size_t{1} << 20;
}

TraceLineReader::TraceLineReader(int descriptor, std::size_t maximumLineBytes)
    : descriptor_(descriptor), maximumLineBytes_(maximumLineBytes), buffer_(readChunkBytes) {}

bool TraceLineReader::fill() {
    for (;;) {
        const ssize_t count = ::read(descriptor_, buffer_.data(), buffer_.size());
        if (count < 0) {
            // A signal that interrupts the read is no failure, so the read is tried again.
            if (errno == EINTR) continue;
            readFailed_ = true;
            return false;
        }
        if (count == 0) {
            atEnd_ = true;
            return false;
        }
        position_ = 0;
        length_ = static_cast<std::size_t>(count);
        return true;
    }
}

TraceLineReader::Result TraceLineReader::next(std::string& line, const PieceObserver* observer) {
    line.clear();
    bool overlong = false;
    for (;;) {
        if (position_ == length_) {
            if (readFailed_) return Result::failed;
            if (atEnd_ || !fill()) {
                if (readFailed_) return Result::failed;
                if (overlong) return Result::overlong;
                // A last line without a line feed still counts as a line.
                return line.empty() ? Result::end : Result::line;
            }
        }
        const char* start = buffer_.data() + position_;
        const std::size_t available = length_ - position_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : available;
        if (overlong) {
            if (observer && take > 0) (*observer)(std::string_view(start, take));
        } else if (take > maximumLineBytes_ - line.size()) {
            // With a cap of 10 and 8 bytes held, a piece of 2 still fits and one of 3 lands here.
            overlong = true;
            if (observer) {
                if (!line.empty()) (*observer)(line);
                if (take > 0) (*observer)(std::string_view(start, take));
            }
            // Swapping frees the memory, which clear() would keep.
            std::string().swap(line);
        } else {
            line.append(start, take);
        }
        position_ += take;
        if (newline) {
            ++position_;
            if (overlong) return Result::overlong;
            if (!line.empty()) return Result::line;
        }
    }
}

int openTraceForReading(int folder, const std::string& name) {
    const int descriptor = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return -1;
    struct stat facts {};
    // Checked on the open descriptor, so the file tested is the file read.
    if (::fstat(descriptor, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace corvane
