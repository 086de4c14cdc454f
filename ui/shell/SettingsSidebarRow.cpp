/*
 * Draws a sidebar row by hand from two pieces of item data: the section number, which picks the
 * symbol, and the display text, which is the title. Selection changes the symbol colour and the
 * title weight and adds a rounded wash behind the row. The weight comes from
 * settingsSidebarRowLook.
 */
#include "ui/shell/SettingsSidebarRow.hpp"

#include <QPainter>
#include <QPainterPath>

#include "ui/design/CVType.hpp"
#include "ui/shell/SettingsSections.hpp"
#include "ui/shell/ShellSymbols.hpp"

namespace corvane {

SettingsSidebarRowLook settingsSidebarRowLook(bool isSelected) {
    if (isSelected) return {CVColor::ink, QFont::DemiBold};
    return {CVColor::inkSecondary, QFont::Normal};
}

QSize SettingsSidebarRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), rowHeight};
}

void SettingsSidebarRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    // An item without this role would read as 0 and draw the symbol of the section with that
    // value, so the role must be set on each item.
    const auto section = static_cast<AppModel::SettingsSection>(index.data(sectionRole).toInt());
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const SettingsSidebarRowLook look = settingsSidebarRowLook(selected);
    const auto* view = option.widget;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The wash reaches 4 points further out than the content: 10 - 4 = 6 from each side, with 1
    // point free above and below, so adjacent rows do not touch.
    const QRectF row = QRectF(option.rect).adjusted(inset - 4, 1, -(inset - 4), -1);
    if (selected) {
        QPainterPath wash;
        wash.addRoundedRect(row, 6, 6);
        painter->fillPath(wash, CVColor::interactiveWash().resolved(view));
    }
    const qreal symbol = 15;
    // Centres the symbol in its column: 10 + (20 - 15) / 2 puts it 12.5 from the row's left edge.
    // The title starts at 10 + 20 + 8 = 38.
    const qreal symbolX = option.rect.left() + inset + (symbolColumn - symbol) / 2;
    ShellSymbols::paint(*painter, settingsSectionLook(section).systemImage,
                        QRectF(symbolX, option.rect.center().y() - symbol / 2 + 0.5, symbol, symbol),
                        look.symbolColor.resolved(view));
    QFont font = CVType::make(CVType::headlineSize, CVType::Design::standard, look.titleWeight);
    painter->setFont(font);
    painter->setPen(CVColor::ink.resolved(view));
    const int textX = option.rect.left() + inset + symbolColumn + spacing;
    painter->drawText(QRect(textX, option.rect.top(), option.rect.right() - textX, option.rect.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, index.data(Qt::DisplayRole).toString());
    painter->restore();
}

}  // namespace corvane
