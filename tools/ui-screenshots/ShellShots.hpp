// The window's screenshot states over a state with two chats: the chats column, a chat with its
// settings or instruments inspector, and the General settings, at the minimum and default widths.
#pragma once

#include <QString>

namespace corvane {

// Writes `window-<case>-<width>-<appearance>.png` for the current appearance; the number written,
// or -1 when a file could not be written.
int writeShellShots(const QString& directory, const QString& appearanceName);

}  // namespace corvane
