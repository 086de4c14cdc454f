/*
 * Shows either the root page or the latest pushed page through one stacked layout, with the root
 * and its header sharing the bottom slot. Destinations and page widgets sit in two parallel
 * vectors that push and back change together. A kind has to be registered before it can be pushed.
 */
#include "ui/navigation/NavigationStack.hpp"

#include <QStackedLayout>
#include <QVBoxLayout>

namespace corvane {

NavigationStack::NavigationStack(QWidget* root, QWidget* parent) : QWidget(parent), root_(root) {
    layout_ = new QStackedLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    rootSlot_ = new QWidget(this);
    auto* column = new QVBoxLayout(rootSlot_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(root_, 1);
    layout_->addWidget(rootSlot_);
}

void NavigationStack::setRootHeader(QWidget* header) {
    auto* column = static_cast<QVBoxLayout*>(rootSlot_->layout());
    if (rootHeader_ != nullptr) {
        column->removeWidget(rootHeader_);
        rootHeader_->deleteLater();
    }
    rootHeader_ = header;
    if (header != nullptr) column->insertWidget(0, header);
}

void NavigationStack::registerPage(const std::string& kind, PageFactory factory) {
    factories_[kind] = std::move(factory);
}

bool NavigationStack::push(const NavigationDestination& destination) {
    const auto factory = factories_.find(destination.kind);
    if (factory == factories_.end()) return false;
    // The factory runs before anything is recorded, so it still sees the old path, and a null page
    // leaves the stack as it was.
    QWidget* page = factory->second(destination, *this);
    if (!page) return false;
    path_.push_back(destination);
    pages_.push_back(page);
    layout_->addWidget(page);
    layout_->setCurrentWidget(page);
    if (onPathChanged_) onPathChanged_();
    return true;
}

void NavigationStack::back() {
    if (pages_.empty()) return;
    QWidget* page = pages_.back();
    pages_.pop_back();
    path_.pop_back();
    layout_->removeWidget(page);
    layout_->setCurrentWidget(pages_.empty() ? rootSlot_ : pages_.back());
    // The page may be the caller (its back button): delete it once the call has returned.
    page->hide();
    page->deleteLater();
    if (onPathChanged_) onPathChanged_();
}

// Goes through back() page by page, so the path callback runs once per page: three pages give
// calls with 2, 1 and 0 destinations left.
void NavigationStack::popToRoot() {
    while (!pages_.empty()) back();
}

QWidget* NavigationStack::currentPage() const { return pages_.empty() ? root_ : pages_.back(); }

}  // namespace corvane
