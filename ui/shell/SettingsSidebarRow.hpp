// A row of the settings sidebar: the section's symbol in a 20-point column, then its title;
// semibold with the symbol in ink while selected, regular with the symbol in secondary ink otherwise.
#pragma once

#include <QFont>
#include <QStyledItemDelegate>

#include "app/state/AppModel.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

struct SettingsSidebarRowLook {
    CVDynamicColor symbolColor;
    QFont::Weight titleWeight = QFont::Normal;
    bool operator==(const SettingsSidebarRowLook&) const = default;
};

SettingsSidebarRowLook settingsSidebarRowLook(bool isSelected);

// Paints the rows of the settings sidebar's list; each item carries its section under `sectionRole`.
class SettingsSidebarRowDelegate : public QStyledItemDelegate {
public:
    static constexpr int sectionRole = Qt::UserRole + 1;
    static constexpr int rowHeight = 30;
    static constexpr int symbolColumn = 20;
    static constexpr int spacing = 8;
    static constexpr int inset = 10;

    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace corvane
