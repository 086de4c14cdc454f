#include "ui/downloads/ShownTexts.hpp"

#include <QAbstractButton>
#include <QLabel>

#include "ui/design/CVText.hpp"

namespace corvane {

QStringList shownTexts(const QWidget* root) {
    QStringList texts;
    for (auto* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root)) continue;
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        else if (auto* elided = dynamic_cast<CVElidedText*>(widget))
            text = elided->text();
        if (!text.isEmpty()) texts << text;
    }
    return texts;
}

}  // namespace corvane
