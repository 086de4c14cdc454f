// How the views speak: label, hint and identifier on the widget, a value and the heading role through
// an accessibility factory installed once after the QApplication exists.
#pragma once

#include <QString>

class QWidget;

namespace corvane {

struct CVAccessibility {
    // Installs the factory that answers the value and role set below (idempotent).
    static void install();
    static void setLabel(QWidget* widget, const QString& label);
    static void setHint(QWidget* widget, const QString& hint);
    static void setIdentifier(QWidget* widget, const QString& identifier);
    static void setValue(QWidget* widget, const QString& value);
    static QString value(const QWidget* widget);
    static void setHeading(QWidget* widget);
    static bool isHeading(const QWidget* widget);
    // Hidden: the widget and its children are not offered to assistive technologies.
    static void hide(QWidget* widget);
    static bool isHidden(const QWidget* widget);
};

}  // namespace corvane
