/*
 * Builds the fixed-height headers at the top of the columns. Both take their title from
 * columnHeaderTitle, which gives it the same font, eliding and heading role, and both follow it
 * with a stretch that keeps it at the left.
 */
#include "ui/shell/ColumnHeaders.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

// A plain button that draws a left chevron, 16 points, semibold, in a 28 by 28 frame.
class ColumnHeaderBackButton : public QAbstractButton {
public:
    explicit ColumnHeaderBackButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Back"));
        CVAccessibility::setLabel(this, QStringLiteral("back"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(CVColor::ink.resolved(this), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        QPainterPath chevron;
        // The chevron's arms run from y 7 to 21 and meet at 14, the middle of the 28 px frame.
        chevron.moveTo(17, 7);
        chevron.lineTo(10, 14);
        chevron.lineTo(17, 21);
        painter.drawPath(chevron);
    }
};

// One line that gives way to the trailing content: a title longer than its room ends in "…".
CVElidedText* columnHeaderTitle(const QString& title, QWidget* parent) {
    QFont font = CVType::make(CVType::title2Size, CVType::Design::standard, QFont::DemiBold);
    auto* text = new CVElidedText(title, font, CVColor::ink, Qt::ElideRight, parent);
    // Marks the text as a heading for assistive technology.
    CVAccessibility::setHeading(text);
    return text;
}

}  // namespace

MacColumnHeader::MacColumnHeader(const QString& title, bool protectsWindowControls, std::function<void()> backAction,
                                 QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
    setFixedHeight(headerHeight);
    auto* row = new QHBoxLayout(this);
    // Only the left margin changes: 76 instead of 16 keeps the back button or title clear of the
    // window controls.
    row->setContentsMargins(protectsWindowControls ? windowControlsInset : inset, 0, inset, 0);
    row->setSpacing(spacing);
    // An empty function means no button, and backButton() then stays null. The test has to come
    // before the action is moved into the click handler.
    if (backAction) {
        backButton_ = new ColumnHeaderBackButton(this);
        connect(backButton_, &QAbstractButton::clicked, this, [action = std::move(backAction)] { action(); });
        row->addWidget(backButton_, 0, Qt::AlignVCenter);
    }
    auto* text = columnHeaderTitle(title, this);
    text->setObjectName(QStringLiteral("column-header-title"));
    // setTitle writes through this pointer, so it is set whether or not there is a back button or
    // trailing content.
    title_ = text;
    row->addWidget(text, 0, Qt::AlignVCenter);
    // Takes the free width, pushing the trailing content to the right edge.
    row->addStretch(1);
    if (trailing) {
        row->addSpacing(0);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

// Changes the text in place; the layout and back button stay as they are.
void MacColumnHeader::setTitle(const QString& title) { title_->setText(title); }

MacSidebarHeader::MacSidebarHeader(const QString& title, QWidget* parent) : QWidget(parent) {
    setFixedHeight(headerHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The empty band of 28 and the title row of 44 add up to the fixed height of 72, so a change
    // to one constant needs the others adjusted.
    column->addSpacing(clearBand);
    auto* titleRowWidget = new QWidget(this);
    titleRowWidget->setFixedHeight(titleRow);
    auto* row = new QHBoxLayout(titleRowWidget);
    row->setContentsMargins(16, 0, 16, 0);
    auto* text = columnHeaderTitle(title, titleRowWidget);
    text->setObjectName(QStringLiteral("sidebar-header-title"));
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addStretch(1);
    column->addWidget(titleRowWidget);
}

}  // namespace corvane
