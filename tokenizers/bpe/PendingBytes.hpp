// The flush step shared by the byte-level decoders: bytes gathered from consecutive tokens are
// decoded together as UTF-8, each maximal ill-formed subsequence becoming one U+FFFD, so that a
// character split across tokens comes out whole and a broken one as a replacement.
#pragma once

#include "platform/text/Utf8Repair.hpp"

#include <string>

namespace corvane {

inline void flushPendingBytes(std::string& pending, std::string& text) {
    if (pending.empty()) return;
    text += repairedUtf8(pending);
    pending.clear();
}

}  // namespace corvane
