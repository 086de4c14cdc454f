// The window's screenshot states: the empty window, the chats column, a chat alone or with its
// settings or instruments inspector, the settings sections and the default budget page, the rename
// sheet and the delete confirmation over the sidebar, the refused launch and the review banner; each
// at the default 1120×720 and the minimum 960×560.
#pragma once

#include <QString>

namespace corvane {

// Writes `window-<case>-<width>x<height>-<appearance>.png` in the given appearance ("light" or
// "dark"); the number written, or -1 when a file could not be written.
int writeShellShots(const QString& directory, const QString& appearanceName);

}  // namespace corvane
