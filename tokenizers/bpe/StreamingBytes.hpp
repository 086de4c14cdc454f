// A reply's bytes turned into text for a terminal while its tokens arrive: bytes gathered from
// consecutive tokens are handed out as repaired UTF-8 (PendingBytes) up to a trailing character
// that later bytes could still complete, which is held back until they come or the reply ends.
// Every byte-level decoder of a streamed reply holds its bytes back this way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence which
// later bytes could still complete: a trailing lead byte with fewer continuation bytes than it
// announces (and nothing ill-formed among them) is left out.
std::size_t utf8CompletePrefixLength(std::string_view bytes) noexcept;

class StreamingBytes {
public:
    // The text `bytes` complete after what is held back (possibly empty); an unfinished
    // character at the end is held back.
    std::string push(std::string_view bytes);
    // Everything still held back, an unfinished character as U+FFFD; holds nothing afterwards.
    std::string flush();

    const std::string& pending() const noexcept { return pending_; }

private:
    std::string pending_;
};

}  // namespace corvane
