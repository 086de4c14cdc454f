// The window over each family's generated sample model, through the application's entry over a
// private XDG tree: a typed turn of K3, V4, V4.1 and Qwen4, and for K3 the chat's other states (a
// regenerated reply, a send the budget refuses, the context limit, the chat reopened); then the V4,
// V4.1 and Qwen4 copies added in Storage beside a K3 launch, listed and chatted with.
#pragma once

#include <QString>

namespace corvane {

// Writes `window-family-<family>-<state>.png` and `window-storage-added-<...>.png` at 1120×720; the number written, or -1 when a turn
// did not run or a file could not be written (the reason on standard error).
int writeFamilyTurnShots(const QString& directory);

}  // namespace corvane
