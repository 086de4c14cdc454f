/*
 * Repeats write(2), dropping from the front of the view what each call took, until nothing is
 * left; an empty view succeeds without a call.
 */
#include "run-control/traces/TraceFileWrite.hpp"

#include <cerrno>

#include <unistd.h>

namespace corvane {

bool appendAllBytes(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace corvane
