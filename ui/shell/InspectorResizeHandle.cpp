/*
 * Turns mouse drags and accessibility steps into new inspector widths while the width itself stays
 * with the owner. A step reads the current width and a drag uses the one read at the press; both
 * compute the next with the inspector_width functions, hand it to the owner's callback and then
 * refresh the spoken value. Assistive technologies reach the same steps through an accessible
 * interface, made by a factory that the first handle built installs.
 */
#include "ui/shell/InspectorResizeHandle.hpp"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QMouseEvent>

#include "ui/design/CVAccessibility.hpp"
#include "ui/shell/InspectorWidth.hpp"

namespace corvane {
namespace {

// The handle as assistive technologies meet it: one adjustable element whose increment and
// decrement step the inspector's width by 20 points; any other action does nothing.
class InspectorResizeHandleAccessible : public QAccessibleWidget {
public:
    explicit InspectorResizeHandleAccessible(ConversationInspectorResizeHandle* handle)
        : QAccessibleWidget(handle, QAccessible::Slider) {}

    // The cast holds because the factory below makes this interface only for a handle.
    ConversationInspectorResizeHandle* handle() const {
        return static_cast<ConversationInspectorResizeHandle*>(widget());
    }
    QString text(QAccessible::Text kind) const override {
        // This is the text that refreshValue last stored, so a width changed elsewhere is spoken
        // only after another refresh.
        if (kind == QAccessible::Value) return CVAccessibility::value(handle());
        return QAccessibleWidget::text(kind);
    }
    QStringList actionNames() const override {
        return {QAccessibleActionInterface::increaseAction(), QAccessibleActionInterface::decreaseAction()};
    }
    void doAction(const QString& name) override {
        if (name == QAccessibleActionInterface::increaseAction()) return handle()->increment();
        if (name == QAccessibleActionInterface::decreaseAction()) return handle()->decrement();
    }
};

// The object's type decides, not the class name Qt passes; null leaves other objects to Qt's
// remaining factories.
QAccessibleInterface* inspectorResizeHandleAccessibleFactory(const QString&, QObject* object) {
    if (auto* handle = dynamic_cast<ConversationInspectorResizeHandle*>(object))
        return new InspectorResizeHandleAccessible(handle);
    return nullptr;
}

void installInspectorResizeHandleAccessibility() {
    // The static's initializer runs once in the process, however many handles are built.
    static const bool installed = [] {
        QAccessible::installFactory(inspectorResizeHandleAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace

ConversationInspectorResizeHandle::ConversationInspectorResizeHandle(std::function<double()> width,
                                                                     std::function<void(double)> setWidth,
                                                                     std::function<double()> maximumWidth,
                                                                     QWidget* parent)
    : QWidget(parent),
      width_(std::move(width)),
      setWidth_(std::move(setWidth)),
      maximumWidth_(std::move(maximumWidth)) {
    installInspectorResizeHandleAccessibility();
    setFixedWidth(static_cast<int>(inspector_width::handleWidth));
    // Qt shows the cursor while the pointer is over the widget and the arrow again when it leaves.
    setCursor(Qt::SizeHorCursor);
    // Nothing is painted behind the strip, so the inspector it lies over stays visible.
    setAttribute(Qt::WA_NoSystemBackground);
    CVAccessibility::setLabel(this, QStringLiteral("resize chat controls and instruments"));
    CVAccessibility::setHint(this, QStringLiteral("Adjusts the width of the chat controls and instruments panel"));
    // This already calls `width`, so the callback must be usable while the handle is being built.
    refreshValue();
}

void ConversationInspectorResizeHandle::refreshValue() {
    const QString value = QString::fromStdString(inspector_width::accessibilityValue(width_()));
    // Widths that round to the same point leave the text alone: 360.2 and 360.4 both read "360
    // points wide".
    if (value != CVAccessibility::value(this)) CVAccessibility::setValue(this, value);
}

void ConversationInspectorResizeHandle::increment() {
    setWidth_(inspector_width::incremented(width_(), maximumWidth_()));
    // The width is read back instead of reusing the computed one, as the owner may have clamped it
    // further.
    refreshValue();
}

void ConversationInspectorResizeHandle::decrement() {
    // No window maximum is passed here; the owner's own clamp applies it.
    setWidth_(inspector_width::decremented(width_()));
    refreshValue();
}

void ConversationInspectorResizeHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Global coordinates are needed because the handle moves with the inspector's edge, which
    // would shift a local x during the drag.
    pressX_ = event->globalPosition().x();
    dragOriginWidth_ = width_();
    event->accept();
}

void ConversationInspectorResizeHandle::mouseMoveEvent(QMouseEvent* event) {
    // The origin width doubles as the sign that a drag is running.
    if (!dragOriginWidth_) return QWidget::mouseMoveEvent(event);
    const double translation = event->globalPosition().x() - pressX_;
    // Measuring from the press and not from the last move keeps the edge under the pointer after
    // an overshoot: from 360, a translation of -200 stops at 520, and coming back to -150 gives
    // 510.
    setWidth_(inspector_width::dragged(*dragOriginWidth_, translation, maximumWidth_()));
    refreshValue();
    event->accept();
}

void ConversationInspectorResizeHandle::mouseReleaseEvent(QMouseEvent* event) {
    dragOriginWidth_.reset();
    QWidget::mouseReleaseEvent(event);
}

}  // namespace corvane
