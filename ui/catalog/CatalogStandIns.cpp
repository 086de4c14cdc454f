#include "ui/catalog/CatalogStandIns.hpp"

#include <QVBoxLayout>

#include "ui/catalog/CatalogSource.hpp"
#include "ui/shell/ColumnHeaders.hpp"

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

StorageSettingsStandIn::StorageSettingsStandIn(std::function<void()> back, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("storage-settings"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(new MacColumnHeader(QStringLiteral("Storage"), false, std::move(back), nullptr, this));
    column->addStretch(1);
}

}  // namespace corvane
