// How the chat figures read a DeepSeek decode run (V4 and V4.1 alike): its read waits are the dense
// reads, the expert reads, the output head's reads and the Engram page reads; its peak is the
// sampled footprint raised by the kernel's mark, as the run record states it.
#pragma once

#include "chat/ChatFigures.hpp"

namespace corvane {

const ChatRunReading& deepSeekChatRunReading();

}  // namespace corvane
