// One chat of the sidebar's list: the row's values (title, model, age, whether a turn runs), what
// assistive technologies read, the list model that serves the rows and the delegate that paints them.
#pragma once

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <functional>
#include <string>
#include <vector>

#include "conversations/documents/Conversation.hpp"
#include "platform/json/DateText.hpp"
#include "platform/text/Uuid.hpp"

namespace corvane {

// The time a row reads as "now" when it words an age; tests hold it still.
using ConversationRowClock = std::function<SystemTime()>;
ConversationRowClock systemConversationRowClock();

struct ConversationRow {
    Uuid id;
    std::string title;
    SystemTime updatedAt;
    std::string modelName;
    bool isRunning = false;
    // The texts take the colours of the item's state (selected or not) instead of fixed tokens.
    bool followsSelection = false;

    static ConversationRow make(const Conversation& conversation, std::string modelName, bool isRunning,
                                bool followsSelection = false);

    // How long ago the chat changed, as of `now`.
    std::string relativeAge(SystemTime now) const;
    // The model name, ", updated ", the age, and ", a turn is running" while one runs.
    std::string accessibilityValue(SystemTime now) const;

    bool operator==(const ConversationRow&) const = default;
};

class ConversationListModel : public QAbstractListModel {
public:
    // The whole row value, for the delegate.
    static constexpr int rowRole = Qt::UserRole + 1;
    // The chat's identifier as text.
    static constexpr int identifierRole = Qt::UserRole + 2;

    explicit ConversationListModel(ConversationRowClock clock = systemConversationRowClock(),
                                   QObject* parent = nullptr);

    // The same chats in the same order update in place (selection kept); otherwise the list resets.
    void setRows(std::vector<ConversationRow> rows);
    const std::vector<ConversationRow>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Display and accessible text: the title; accessible description: the row's spoken value,
    // worded when asked so its age is current.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    ConversationRowClock clock_;
    std::vector<ConversationRow> rows_;
};

class ConversationRowDelegate : public QStyledItemDelegate {
public:
    explicit ConversationRowDelegate(ConversationRowClock clock = systemConversationRowClock(),
                                     QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int runningDotDiameter = 6;
    // The running dot's square within a row drawn in `rect` (empty when the row is idle).
    QRect runningDotRect(const QRect& rect, const ConversationRow& row) const;

private:
    ConversationRowClock clock_;
};

}  // namespace corvane

Q_DECLARE_METATYPE(corvane::ConversationRow)
