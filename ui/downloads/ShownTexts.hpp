// The texts a download view shows now (labels, elided values and button titles of its visible
// widgets, in creation order), for tests and screenshots to read.
#pragma once

#include <QStringList>

class QWidget;

namespace corvane {

QStringList shownTexts(const QWidget* root);

}  // namespace corvane
