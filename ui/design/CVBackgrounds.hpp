// Backgrounds that fill a whole view: surface, canvas, and the sidebar's material (a flat fill
// here, where the desktop offers no blur behind a window).
#pragma once

#include <QWidget>

class QAbstractItemView;

namespace corvane {

void surfaceBackground(QWidget* widget);
void canvasBackground(QWidget* widget);

// The sidebar's backdrop: a flat canvas fill that follows the appearance. As a container its
// content takes the pointer as anywhere else; as an underlay it is made transparent to it.
class CVSidebarMaterial : public QWidget {
public:
    explicit CVSidebarMaterial(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A list drawn as the sidebar: no frame and no background of its own, over a CVSidebarMaterial.
void sidebarListStyle(QAbstractItemView* list);

}  // namespace corvane
