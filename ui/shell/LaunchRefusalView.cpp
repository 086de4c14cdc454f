/*
 * Builds two display-only surfaces: a centred column of symbol, title, message and note for a
 * refused launch, and a tinted row for a notice. Their constructors compose them from the texts
 * given, and neither has a way to change those texts afterwards. Painting fills the background,
 * with the colour resolved against the widget at the time. The refusal view also sets its column's
 * width on each resize.
 */
#include "ui/shell/LaunchRefusalView.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/shell/ShellSymbols.hpp"

namespace corvane {

namespace {
// Shared by the three texts so that they wrap and centre alike and differ in font, colour and
// object name.
CVText* launchRefusalText(const std::string& text, const QFont& font, CVDynamicColor color, const char* name,
                          QWidget* parent) {
    auto* label = (new CVText(QString::fromStdString(text), font, color, parent))->wrapping();
    label->setAlignment(Qt::AlignHCenter);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}
}  // namespace

LaunchRefusalView::LaunchRefusalView(const AppModel::LaunchRefusal& refusal, QWidget* parent) : QWidget(parent) {
    CVAccessibility::setIdentifier(this, QStringLiteral("launch-refusal"));
    // The three texts are joined so that the whole refusal can be read from this one element.
    CVAccessibility::setLabel(
        this, QString::fromStdString(refusal.title + ", " + refusal.message + ", " + refusal.privacyNote));
    auto* outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignCenter);
    auto* stack = new QWidget(this);
    stack->setMaximumWidth(maximumWidth);
    // Kept because resizeEvent sets this widget's width.
    column_ = stack;
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);
    auto* shield = new ShellSymbolView("exclamationmark.shield.fill", 34, CVColor::warning, stack);
    shield->setObjectName(QStringLiteral("launch-refusal-symbol"));
    column->addWidget(shield, 0, Qt::AlignHCenter);
    column->addWidget(launchRefusalText(refusal.title,
                                        CVType::make(CVType::title2Size, CVType::Design::standard, QFont::DemiBold),
                                        CVColor::ink, "launch-refusal-title", stack));
    column->addWidget(launchRefusalText(
        refusal.message, CVType::make(CVType::subheadlineSize + 2, CVType::Design::standard, QFont::Normal),
        CVColor::inkSecondary, "launch-refusal-message", stack));
    column->addWidget(
        launchRefusalText(refusal.privacyNote, CVType::footnote(), CVColor::inkTertiary, "launch-refusal-note", stack));
    outer->addWidget(stack, 0, Qt::AlignCenter);
}

void LaunchRefusalView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Centred, the column would only get the width its wrapping texts hint at: give it up to 480.
    const QMargins margins = layout()->contentsMargins();
    // With margins of 11 on both sides, a view 400 wide gives the column 378 and one 1000 wide
    // gives it 480. The lower bound of 0 covers a view narrower than its margins.
    column_->setFixedWidth(std::clamp(width() - margins.left() - margins.right(), 0, maximumWidth));
}

void LaunchRefusalView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Resolving the colour here and not in the constructor lets a repaint follow a changed
    // appearance.
    painter.fillRect(rect(), CVColor::canvas.resolved(this));
}

ReviewPreviewBanner::ReviewPreviewBanner(const QString& message, QWidget* parent) : QWidget(parent) {
    CVAccessibility::setIdentifier(this, QStringLiteral("visual-review-preview-banner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(6);
    auto* symbol = new ShellSymbolView("eye.trianglebadge.exclamationmark", 13, CVColor::warning, this);
    symbol->setObjectName(QStringLiteral("review-preview-symbol"));
    row->addWidget(symbol);
    auto* text = new CVText(message, CVType::footnote(), CVColor::warning, this);
    // Plain text shows the message literally; otherwise Qt could take characters that look like
    // tags for formatting.
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("review-preview-text"));
    row->addWidget(text);
    // The stretch takes the spare width, which keeps symbol and text together at the leading edge.
    row->addStretch(1);
    // The banner spans the window's width but stays at the height its row asks for, leaving the
    // rest to the layout below.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ReviewPreviewBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The tint is mostly transparent, so what lies behind the banner shows through it.
    painter.fillRect(rect(), CVColor::warning.withOpacity(0.12).resolved(this));
}

}  // namespace corvane
