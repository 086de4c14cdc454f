// The V4.1 output head: logits over the whole vocabulary computed window by window from the
// [vocabulary, hidden] head table, each window of rows read, multiplied against the hidden rows
// and the windows' logits joined. The rows come from memory, from the global unit as they are
// needed, or through a read-ahead that has the next window's read in flight while the current one
// is multiplied.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41Head {

using CancellationCheck = std::function<void()>;
// (start, count) → the rows [start, start + count) of the head table as an array [count, hidden].
using RowReader = std::function<tensor::array(std::int64_t start, std::int64_t count)>;
// (start, count) → the same rows as host bytes not yet made an array: a read submitted ahead of
// use, there once it landed.
using RowBytesReader = std::function<std::unique_ptr<RowBytes>(std::int64_t start, std::int64_t count)>;

// Keeps the read of the window after the current one in flight while the current one is
// multiplied. One per head computation; finish() must end it, whatever the walk's outcome.
class WindowReadAhead {
public:
    // The window read ahead: its rows, or the error submitting it threw (thrown when it is asked for).
    struct Pending {
        std::int64_t start = 0;
        std::int64_t count = 0;
        std::unique_ptr<RowBytes> rows;
        std::exception_ptr error;
    };

    WindowReadAhead(std::int64_t vocabularySize, std::int64_t windowRows, RowBytesReader read);
    WindowReadAhead(const WindowReadAhead&) = delete;
    WindowReadAhead& operator=(const WindowReadAhead&) = delete;

    // Submits the read of one window; an earlier pending read is dropped (not read if it had not
    // started).
    void schedule(std::int64_t start, std::int64_t count);
    // The window's rows as an array, scheduling the following window first. Asking for another
    // window than the pending one throws DeepSeekV41Error (configuration) and keeps it pending.
    tensor::array next(std::int64_t start, std::int64_t count);
    // Drops a pending read with its rows or its error.
    void finish();

    // The window being read, if any (start, count).
    std::optional<std::pair<std::int64_t, std::int64_t>> pendingWindow() const;

private:
    RowBytesReader read_;
    std::int64_t vocabularySize_;
    std::int64_t windowRows_;
    std::unique_ptr<Pending> pending_;
};

// The walk over windows [0, W), [W, 2W), …, with the cancellation check before every read and,
// with boundsLiveOperands, each window's logits evaluated before the next read. [T, V] float32.
tensor::array logits(const tensor::array& hidden, std::int64_t vocabularySize, std::int64_t windowRows,
                     bool boundsLiveOperands, const CancellationCheck& check, const RowReader& read,
                     DeepSeekV4PhaseAccounting* accounting);

tensor::array logitsWithReadAhead(const tensor::array& hidden, std::int64_t vocabularySize, std::int64_t windowRows,
                                  bool boundsLiveOperands, const CancellationCheck& check,
                                  DeepSeekV4PhaseAccounting* accounting, WindowReadAhead& readAhead);

// Every window's logits are evaluated before the next window is read, so that at most two windows
// are held. With read-ahead: a WindowReadAhead over the global unit's head rows, finished whether
// the walk succeeded or not.
tensor::array logitsFromGlobalUnit(const tensor::array& hidden, const DeepSeekV41GlobalArtifact& global,
                                   std::int64_t vocabularySize, std::int64_t windowRows, bool boundsLiveOperands,
                                   bool useReadAhead, const CancellationCheck& check,
                                   DeepSeekV4PhaseAccounting* accounting);

}  // namespace corvane::DeepSeekV41Head
