// Reading a trace file one line at a time, in bounded memory: lines are split at byte 10, empty
// lines are skipped, and a line longer than the cap is never held whole (its bytes can be watched
// in pieces as they pass).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The longest trace line a reader holds; a longer one makes the trace unreadable.
inline constexpr std::size_t maximumTraceLineBytes = std::size_t{16} << 20;

class TraceLineReader {
public:
    enum class Result { line, overlong, end, failed };
    using PieceObserver = std::function<void(std::string_view)>;

    // Reads `descriptor` (left open) from its current offset.
    explicit TraceLineReader(int descriptor, std::size_t maximumLineBytes = maximumTraceLineBytes);

    // The next non-empty line, without its line feed, in `line`. `overlong` when the line passed the
    // cap (skipped to its end; `observer`, when given, sees all its bytes in order); `end` after the
    // last line; `failed` when reading fails.
    Result next(std::string& line, const PieceObserver* observer = nullptr);

private:
    bool fill();

    int descriptor_;
    std::size_t maximumLineBytes_;
    std::vector<char> buffer_;
    std::size_t position_ = 0;
    std::size_t length_ = 0;
    bool atEnd_ = false;
    bool readFailed_ = false;
};

// Opens a trace for reading relative to `folder` (AT_FDCWD for a plain path): no symbolic link
// followed, no blocking on a FIFO, close-on-exec, and only a regular file. -1 on any refusal.
int openTraceForReading(int folder, const std::string& name);

}  // namespace corvane
