/*
 * Builds the whole view once, in the constructor: a column of symbol, headline, message and
 * button, held in the middle by a stretch above and below. After that the button only calls the
 * given action.
 */
#include "ui/kit/EmptyStateView.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

EmptyStateView::EmptyStateView(std::optional<QString> systemImage, const QString& headline, const QString& message,
                               std::optional<QString> actionTitle, std::function<void()> action, QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);
    auto* stack = new QVBoxLayout();
    stack->setSpacing(16);
    if (systemImage) {
        auto* symbol = new CVSymbolView(systemImage->toStdString(), 38, CVColor::inkSecondary, this);
        // The symbol is kept from assistive technologies; the headline and message reach them
        // through the label and value set at the end.
        CVAccessibility::hide(symbol);
        stack->addWidget(symbol, 0, Qt::AlignHCenter);
    }
    auto* title = new CVText(headline, CVType::title(), CVColor::ink, this);
    title->setObjectName(QStringLiteral("empty-state.headline"));
    stack->addWidget(title, 0, Qt::AlignHCenter);
    auto* explanation = (new CVText(message, CVType::body(), CVColor::inkSecondary, this))->wrapping();
    explanation->setAlignment(Qt::AlignHCenter);
    explanation->setMaximumWidth(380);
    explanation->setObjectName(QStringLiteral("empty-state.message"));
    // Centred between stretches rather than by alignment, so the layout keeps its wrapped height.
    auto* centred = new QHBoxLayout();
    centred->addStretch(1);
    // A factor of 100 against 1 and 1 gives the text nearly all the width up to its limit of 380;
    // in a row 600 wide the stretches take 110 on each side.
    centred->addWidget(explanation, 100);
    centred->addStretch(1);
    stack->addLayout(centred);
    // An empty std::function counts as no action, so the button can't call one that isn't there.
    if (actionTitle && action) {
        showsButton_ = true;
        auto* button = new QPushButton(*actionTitle, this);
        button->setDefault(true);
        button->setMinimumHeight(30);
        connect(button, &QPushButton::clicked, this, [action] { action(); });
        stack->addWidget(button, 0, Qt::AlignHCenter);
    }
    outer->addLayout(stack);
    outer->addStretch(1);
    CVAccessibility::setLabel(this, headline);
    CVAccessibility::setValue(this, message);
}

}  // namespace corvane
