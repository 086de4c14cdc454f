// A layout that keeps its items in a list it owns; the custom layouts derive from it and only
// measure and place.
#pragma once

#include <QLayout>
#include <QList>

namespace corvane {

class ItemListLayout : public QLayout {
public:
    explicit ItemListLayout(QWidget* parent = nullptr) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~ItemListLayout() override {
        while (auto* item = ItemListLayout::takeAt(0)) delete item;
    }
    void addItem(QLayoutItem* item) override { items_.append(item); }
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < items_.size() ? items_[index] : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
    }

protected:
    QList<QLayoutItem*> items_;
};

}  // namespace corvane
