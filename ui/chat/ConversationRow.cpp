/*
 * Supplies the chat list's rows and paints them. Rows are snapshots handed to the model by
 * setRows; the delegate fetches a whole row through rowRole, lays it out in
 * conversationRowGeometry and draws it. Ages are not stored: model and delegate each ask their
 * clock when read or painted, so a shown age moves on only with a repaint.
 */
#include "ui/chat/ConversationRow.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <chrono>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

ConversationRowClock systemConversationRowClock() {
    // The cast is needed where the system clock ticks more finely than SystemTime, since such a
    // time does not convert implicitly.
    return [] { return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::now()); };
}

ConversationRow ConversationRow::make(const Conversation& conversation, std::string modelName, bool isRunning,
                                      bool followsSelection) {
    // The values go by position, so their order must match the one ConversationRow expects.
    return {conversation.id,      conversation.title, conversation.updatedAt,
            std::move(modelName), isRunning,          followsSelection};
}

std::string ConversationRow::relativeAge(SystemTime now) const { return CVFormat::timeAgo(updatedAt, now); }

std::string ConversationRow::accessibilityValue(SystemTime now) const {
    std::string out = modelName + ", updated " + relativeAge(now);
    if (isRunning) out += ", a turn is running";
    return out;
}

ConversationListModel::ConversationListModel(ConversationRowClock clock, QObject* parent)
    : QAbstractListModel(parent), clock_(std::move(clock)) {}

// Resets the model only when the ids or their order differ, since a reset makes views drop their
// selection. Renaming a chat in [A, B] only emits dataChanged; going to [B, A], or to a longer
// list, resets.
void ConversationListModel::setRows(std::vector<ConversationRow> rows) {
    const bool sameChats = std::equal(rows.begin(), rows.end(), rows_.begin(), rows_.end(),
                                      [](const auto& a, const auto& b) { return a.id == b.id; });
    if (!sameChats) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return;
    }
    rows_ = std::move(rows);
    // An empty list has no first or last index to report.
    if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
}

int ConversationListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
    const ConversationRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return QString::fromStdString(row.title);
        case Qt::AccessibleDescriptionRole:
            return QString::fromStdString(row.accessibilityValue(clock_()));
        case rowRole:
            return QVariant::fromValue(row);
        case identifierRole:
            return QString::fromStdString(row.id.text());
        default:
            return {};
    }
}

namespace {

constexpr int conversationRowInset = 8;
constexpr int conversationRowPadding = 2;
constexpr int conversationRowGap = 8;

// One line of a row: the text cut to one line (titles and model names may hold line breaks).
QString conversationRowLine(const std::string& text) {
    // Qt also breaks lines at U+2028 and U+2029, so they are replaced too. Each character becomes
    // one space, so a carriage return with line feed leaves two.
    QString line = QString::fromStdString(text);
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    line.replace(QChar(0x2028), QLatin1Char(' '));
    line.replace(QChar(0x2029), QLatin1Char(' '));
    return line;
}

QColor conversationRowColor(const QStyleOptionViewItem& option, const ConversationRow& row, CVDynamicColor token,
                            qreal hierarchy) {
    // A row that does not follow the selection uses its design colour and ignores hierarchy;
    // otherwise the palette's text colour is used and hierarchy becomes its opacity.
    if (!row.followsSelection) return token.resolved(option.widget);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    QColor color = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    color.setAlphaF(static_cast<float>(hierarchy));
    return color;
}

struct ConversationRowGeometry {
    QRect title;
    QString titleText;
    QRect name;
    QString nameText;
    QRect age;
    QString ageText;
    QRect dot;  // empty while no turn runs
};

// Title on the first line; model name (cut to the room the age and dot leave), age and dot on the
// second, 8 apart.
ConversationRowGeometry conversationRowGeometry(const QRect& rect, const ConversationRow& row, SystemTime now) {
    ConversationRowGeometry out;
    // Takes 4 off the top and bottom; sizeHint must reserve the same amount.
    const QRect inner = rect.adjusted(conversationRowInset, conversationRowPadding + 2, -conversationRowInset,
                                      -conversationRowPadding - 2);
    const QFontMetrics body(CVType::body());
    const QFontMetrics small(CVType::figureSmall());
    out.title = QRect(inner.left(), inner.top(), inner.width(), body.height());
    out.titleText = body.elidedText(conversationRowLine(row.title), Qt::ElideRight, inner.width());
    const int lineTop = inner.top() + body.height() + 2;
    out.ageText = QString::fromStdString(row.relativeAge(now));
    const int ageWidth = small.horizontalAdvance(out.ageText);
    const int dotRoom = row.isRunning ? conversationRowGap + ConversationRowDelegate::runningDotDiameter : 0;
    // The name gives way first: with 200 inside and an age 40 wide, an idle row leaves it 200 - 40
    // - 8 = 152. The floor of zero covers rows too narrow for the age.
    const int nameRoom = std::max(0, inner.width() - ageWidth - conversationRowGap - dotRoom);
    out.nameText = small.elidedText(conversationRowLine(row.modelName), Qt::ElideRight, nameRoom);
    // The box is only as wide as the drawn name, so the age follows the text instead of sitting at
    // the right edge.
    const int nameWidth = std::min(small.horizontalAdvance(out.nameText), nameRoom);
    out.name = QRect(inner.left(), lineTop, nameWidth, small.height());
    // QRect::right() is the last pixel inside, hence the + 1: a name at 8 that is 50 wide ends at
    // 57, and the age starts at 66.
    out.age = QRect(out.name.right() + 1 + conversationRowGap, lineTop, ageWidth, small.height());
    if (row.isRunning) {
        const int d = ConversationRowDelegate::runningDotDiameter;
        out.dot = QRect(out.age.right() + 1 + conversationRowGap, lineTop + (small.height() - d) / 2, d, d);
    }
    return out;
}

}  // namespace

ConversationRowDelegate::ConversationRowDelegate(ConversationRowClock clock, QObject* parent)
    : QStyledItemDelegate(parent), clock_(std::move(clock)) {}

QSize ConversationRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const int height = conversationRowPadding + QFontMetrics(CVType::body()).height() + 2 +
                       QFontMetrics(CVType::figureSmall()).height() + conversationRowPadding;
    // Both text heights plus 10 in all: 4 above, 2 between the lines and 4 below, as
    // conversationRowGeometry lays them out. The width is at least 120, even when the option's
    // rectangle has none yet.
    return {std::max(option.rect.width(), 120), height + 4};
}

QRect ConversationRowDelegate::runningDotRect(const QRect& rect, const ConversationRow& row) const {
    // Uses the same geometry as paint, so the two agree on the place; an idle row gives an empty
    // rectangle.
    return conversationRowGeometry(rect, row, clock_()).dot;
}

void ConversationRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    const auto value = index.data(ConversationListModel::rowRole);
    // An index that carries no ConversationRow gets the standard drawing.
    if (!value.canConvert<ConversationRow>()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const auto row = value.value<ConversationRow>();
    // The item's own background (selection, hover) as the style draws it, without its text.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // Cleared after initStyleOption, which fills in the item's text.
    background.text.clear();
    const QStyle* style = option.widget != nullptr ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, option.widget);

    const ConversationRowGeometry geometry = conversationRowGeometry(option.rect, row, clock_());
    // The view shares one painter among its items, so pen, brush, font and hints are put back at
    // the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setFont(CVType::body());
    painter->setPen(conversationRowColor(option, row, CVColor::ink, 1.0));
    painter->drawText(geometry.title, Qt::AlignLeft | Qt::AlignVCenter, geometry.titleText);
    painter->setFont(CVType::figureSmall());
    painter->setPen(conversationRowColor(option, row, CVColor::inkSecondary, 0.7));
    painter->drawText(geometry.name, Qt::AlignLeft | Qt::AlignVCenter, geometry.nameText);
    painter->setPen(conversationRowColor(option, row, CVColor::inkTertiary, 0.5));
    painter->drawText(geometry.age, Qt::AlignLeft | Qt::AlignVCenter, geometry.ageText);
    if (row.isRunning) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(CVColor::sky.resolved(option.widget));
        painter->drawEllipse(geometry.dot);
    }
    painter->restore();
}

}  // namespace corvane
