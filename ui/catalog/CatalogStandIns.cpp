/*
 * Watches a catalog source to dismiss a sheet when a conversation opens, and builds a bare Storage
 * page with a back action.
 */
#include "ui/catalog/CatalogStandIns.hpp"

#include <QVBoxLayout>

#include "ui/catalog/CatalogSource.hpp"
#include "ui/shell/ColumnHeaders.hpp"

namespace corvane {

DismissesWhenAChatOpens::DismissesWhenAChatOpens(std::shared_ptr<CatalogSource> source, std::function<void()> dismiss) {
    // A change to a conversation dismisses, from another destination or from another conversation.
    auto shown = std::make_shared<std::optional<Uuid>>(source->inputs().destinationConversation);
    // Weak, so the callback does not keep the source alive.
    std::weak_ptr<CatalogSource> weakSource = source;
    observation_ = source->observe([weakSource, shown, dismiss = std::move(dismiss)] {
        const auto strong = weakSource.lock();
        if (!strong) return;
        std::optional<Uuid> conversation = strong->inputs().destinationConversation;
        // Leaving a conversation stores none without dismissing, so the sequence A, none, A
        // dismisses on the return to A, while a repeated A does nothing.
        const bool changedToConversation = conversation && conversation != *shown;
        *shown = std::move(conversation);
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
