/*
 * Stores a widget's value, heading mark and hidden mark as dynamic properties on the widget
 * itself, and reports them through a custom accessible interface. The setters write the property
 * first and then drop a plain cached interface, so the next query reaches the factory, which
 * chooses the custom class by those properties. Label, hint and identifier go straight to
 * QWidget's own fields and need no factory.
 */
#include "ui/design/CVAccessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace corvane {

namespace {

constexpr const char* valueProperty = "cvAccessibleValue";
constexpr const char* headingProperty = "cvAccessibleHeading";
constexpr const char* hiddenProperty = "cvAccessibleHidden";

class CVAccessibleWidget : public QAccessibleWidget {
public:
    explicit CVAccessibleWidget(QWidget* widget) : QAccessibleWidget(widget, roleOf(widget)) {}

    // The value is looked up on each query, so a later setValue() shows through an interface that
    // already exists.
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return widget()->property(valueProperty).toString();
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        auto state = QAccessibleWidget::state();
        if (widget()->property(hiddenProperty).toBool()) state.invisible = true;
        return state;
    }

private:
    static QAccessible::Role roleOf(QWidget* widget) {
        if (widget->property(headingProperty).toBool()) return QAccessible::Heading;
        return QAccessible::Client;
    }
};

// Returning null is how a factory declines: Qt then goes on to its other factories, so unmarked
// widgets keep their usual interface.
QAccessibleInterface* cvAccessibleFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return nullptr;
    // isValid() asks whether the property was ever set, not what it holds, so a widget given an
    // empty value still gets the custom interface.
    if (!widget->property(valueProperty).isValid() && !widget->property(headingProperty).isValid() &&
        !widget->property(hiddenProperty).isValid())
        return nullptr;
    return new CVAccessibleWidget(widget);
}

// An interface made before the widget asked for a value, role or hiding (setting a label already
// makes one) is dropped, so that the next query comes to the factory above.
void refreshInterface(QWidget* widget) {
    // The query builds an interface when none is cached. With the factory installed and the
    // property already written, that one is of the custom class and stays; the cast singles out a
    // plain one cached earlier.
    if (auto* existing = QAccessible::queryAccessibleInterface(widget);
        existing != nullptr && dynamic_cast<CVAccessibleWidget*>(existing) == nullptr) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
    }
}

}  // namespace

void CVAccessibility::install() {
    // A static local is initialised once, even with several threads calling, so repeated calls
    // register nothing more.
    static const bool installed = [] {
        QAccessible::installFactory(cvAccessibleFactory);
        return true;
    }();
    (void)installed;
}

void CVAccessibility::setLabel(QWidget* widget, const QString& label) { widget->setAccessibleName(label); }
void CVAccessibility::setHint(QWidget* widget, const QString& hint) { widget->setAccessibleDescription(hint); }
void CVAccessibility::setIdentifier(QWidget* widget, const QString& identifier) { widget->setObjectName(identifier); }
void CVAccessibility::setValue(QWidget* widget, const QString& value) {
    widget->setProperty(valueProperty, value);
    refreshInterface(widget);
}
QString CVAccessibility::value(const QWidget* widget) { return widget->property(valueProperty).toString(); }
void CVAccessibility::setHeading(QWidget* widget) {
    widget->setProperty(headingProperty, true);
    refreshInterface(widget);
}
bool CVAccessibility::isHeading(const QWidget* widget) { return widget->property(headingProperty).toBool(); }
void CVAccessibility::hide(QWidget* widget) {
    widget->setProperty(hiddenProperty, true);
    refreshInterface(widget);
}
bool CVAccessibility::isHidden(const QWidget* widget) { return widget->property(hiddenProperty).toBool(); }

}  // namespace corvane
