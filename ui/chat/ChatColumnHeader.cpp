#include "ui/chat/ChatColumnHeader.hpp"

#include <QHBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

ChatColumnHeader::ChatColumnHeader(QWidget* parent) : QWidget(parent) {
    setFixedHeight(barHeight);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(CVSpace::l, 0, CVSpace::m, 0);
    title_ = new CVText(QString(), CVType::headline(), CVColor::ink, this);
    CVAccessibility::setHeading(title_);
    row_->addWidget(title_, 1, Qt::AlignVCenter);
}

void ChatColumnHeader::setTitle(const QString& title) {
    if (title_->text() != title) title_->setText(title);
}

QString ChatColumnHeader::title() const { return title_->text(); }

void ChatColumnHeader::setTrailing(QWidget* accessory) {
    accessory->setParent(this);
    row_->addWidget(accessory, 0, Qt::AlignVCenter);
}

}  // namespace corvane
