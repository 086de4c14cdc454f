#include "ui/catalog/CatalogStandIns.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/catalog/CatalogSource.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

DismissesWhenAChatOpens::DismissesWhenAChatOpens(std::shared_ptr<CatalogSource> source, std::function<void()> dismiss) {
    auto wasConversation = std::make_shared<bool>(source->inputs().destinationIsConversation);
    std::weak_ptr<CatalogSource> weakSource = source;
    observation_ = source->observe([weakSource, wasConversation, dismiss = std::move(dismiss)] {
        const auto strong = weakSource.lock();
        if (!strong) return;
        const bool isConversation = strong->inputs().destinationIsConversation;
        const bool changedToConversation = isConversation && !*wasConversation;
        *wasConversation = isConversation;
        if (changedToConversation) dismiss();
    });
}

MacColumnHeader::MacColumnHeader(const QString& title, std::function<void()> backAction, QWidget* trailing,
                                 QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);
    setFixedHeight(52);
    if (backAction) {
        back_ = new QPushButton(QStringLiteral("‹ Back"), this);
        back_->setFlat(true);
        QObject::connect(back_, &QPushButton::clicked, this, [backAction] { backAction(); });
        row->addWidget(back_);
    }
    row->addWidget(new CVText(title, CVType::title(), CVColor::ink, this));
    row->addStretch(1);
    if (trailing != nullptr) row->addWidget(trailing);
}

StorageSettingsStandIn::StorageSettingsStandIn(std::function<void()> back, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("storage-settings"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(new MacColumnHeader(QStringLiteral("Storage"), std::move(back), nullptr, this));
    column->addStretch(1);
}

}  // namespace corvane
