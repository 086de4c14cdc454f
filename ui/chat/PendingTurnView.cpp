/*
 * Shows a turn in progress in a column that takes its maximum width and edge gap from
 * MessageBlockView. Each snapshot enters through setSnapshot, which updates the reply text, the
 * caret, the status line, the footer and the accessibility value in that order. The text and
 * status widgets live as long as the view, while the footer is discarded and rebuilt when its
 * facts change.
 */
#include "ui/chat/PendingTurnView.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "run-control/snapshot/RunFaultTexts.hpp"
#include "ui/chat/ChatTexts.hpp"
#include "ui/chat/MessageBlockView.hpp"
#include "ui/chat/StreamingText.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/DigestLabel.hpp"
#include "ui/kit/FlowLayout.hpp"

namespace corvane {

PendingTurnView::PendingTurnView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(CVSpace::l);
    auto* content = new QWidget(this);
    content->setMaximumWidth(MessageBlockView::columnMaximumWidth);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(CVSpace::s);
    text_ = new StreamingText(content);
    column_->addWidget(text_);
    status_ = new CVText(QString(), CVType::figureSmall(), CVColor::inkTertiary, content);
    // Hidden until a snapshot supplies a line, so it takes no room in the column.
    status_->hide();
    column_->addWidget(status_);
    row->addWidget(content, 1, Qt::AlignTop);
    row->addSpacing(MessageBlockView::oppositeEdgeGap);
    CVAccessibility::setLabel(this, QStringLiteral("assistant turn in progress"));
}

void PendingTurnView::setSnapshot(const RunSnapshot& snapshot, bool isRunning, bool reduceMotion) {
    text_->setText(pendingReplyText(snapshot));
    text_->setCaretActive(isRunning, reduceMotion);
    if (const auto line = pendingStatusLine(snapshot)) {
        const QString text = QString::fromStdString(line->text);
        if (status_->text() != text) status_->setText(text);
        // The object name follows the line's identifier, so the same widget is found under a
        // different name as the status changes. Hiding it leaves the last name and text in place.
        status_->setObjectName(QString::fromStdString(line->identifier));
        status_->show();
    } else {
        status_->hide();
    }
    setFooter(snapshot.reproducibility);
    CVAccessibility::setValue(this, QString::fromStdString(pendingSpokenValue(snapshot, spokenReader_)));
}

void PendingTurnView::setFooter(const std::optional<ReproducibilityFooter>& footer) {
    // Snapshots can repeat the same facts; stopping here keeps the existing labels, and with them
    // any text the user has selected.
    if (footer == shownFooter_) return;
    shownFooter_ = footer;
    // Deleting the widget also takes it out of column_. The pointer is cleared before the early
    // return so that footer() gives null, not a dangling pointer, once there are no facts.
    delete footer_;
    footer_ = nullptr;
    if (!footer) return;
    footer_ = new QWidget(text_->parentWidget());
    auto* flow = new FlowLayout(CVSpace::m, CVSpace::xs, footer_);
    flow->setContentsMargins(0, 0, 0, 0);
    for (const auto& fact : reproducibilityLines(*footer)) {
        auto* text = new CVText(QString::fromStdString(fact), CVType::figureSmall(), CVColor::inkSecondary, footer_);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        flow->addWidget(text);
    }
    flow->addWidget(new DigestLabel(QString::fromStdString(footer->logitsDigest), std::nullopt, true, footer_));
    column_->addWidget(footer_);
}

}  // namespace corvane
