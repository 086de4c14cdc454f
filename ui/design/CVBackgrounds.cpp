/*
 * Paints flat token colours behind widgets: through an event filter on an existing widget, or
 * through a backdrop widget placed under an item view. Colours are resolved at each paint against
 * the widget's palette. The filters are children of the widget they serve, so Qt deletes them with
 * it and callers hold no handle.
 */
#include "ui/design/CVBackgrounds.hpp"

#include <QAbstractItemView>
#include <QEvent>
#include <QPainter>

#include "ui/design/CVColor.hpp"

namespace corvane {

namespace {

// Fills with the token at paint time, so a switch of appearance recolours the background.
class CVTokenBackground : public QObject {
public:
    CVTokenBackground(QWidget* widget, CVDynamicColor color) : QObject(widget), color_(color) {
        widget->installEventFilter(this);
    }

    // Runs before the widget's own paintEvent(), and returning false lets that go on and draw over
    // the fill. The painter ends with the inner block, since a widget can have only one active
    // painter at a time.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* widget = static_cast<QWidget*>(watched);
            QPainter painter(widget);
            painter.fillRect(widget->rect(), color_.resolved(widget));
        }
        return false;
    }

private:
    CVDynamicColor color_;
};

}  // namespace

void surfaceBackground(QWidget* widget) { new CVTokenBackground(widget, CVColor::surface); }
void canvasBackground(QWidget* widget) { new CVTokenBackground(widget, CVColor::canvas); }

// A container: what it holds takes the pointer as anywhere else (only an underlay passes it on).
CVSidebarMaterial::CVSidebarMaterial(QWidget* parent) : QWidget(parent) {}

void CVSidebarMaterial::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), CVColor::canvas.resolved(this));
}

void sidebarListStyle(QAbstractItemView* list) {
    list->setFrameShape(QFrame::NoFrame);
    // The viewport lies above the backdrop, so a fill of its own would cover it.
    list->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    auto* material = new CVSidebarMaterial(list);
    material->setAttribute(Qt::WA_TransparentForMouseEvents);
    material->lower();
    material->setGeometry(list->rect());
    list->setAttribute(Qt::WA_StyledBackground, false);
    struct Follow : QObject {
        CVSidebarMaterial* material;
        Follow(QObject* owner, CVSidebarMaterial* m) : QObject(owner), material(m) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            // No layout manages the backdrop, so it is resized by hand. It is a child of the list,
            // hence rect(), which is in the list's own coordinates, and not geometry().
            if (event->type() == QEvent::Resize) material->setGeometry(static_cast<QWidget*>(watched)->rect());
            return false;
        }
    };
    list->installEventFilter(new Follow(list, material));
}

}  // namespace corvane
