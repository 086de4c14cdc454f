// The settings screen's model pages over a real state: the Models section's model page with its
// destination picker open, and the Downloads section's "Open model" and "Transfer details" pages.
#pragma once

#include <QString>

namespace corvane {

// Writes `settings-<case>-<appearance>.png` (and the picker sheet alone) for the current appearance;
// the number written, or -1 when a file could not be written or a state could not be reached.
int writeSettingsModelPageShots(const QString& directory, const QString& appearanceName);

}  // namespace corvane
