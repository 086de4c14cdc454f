// The catalog pages' model lists: a list model of painted rows and the delegate that paints them
// (mark, name, kind and note on the left; status and size on the right; a chevron), so only the
// visible rows cost anything. Each row speaks its name and value and carries its identifier in
// `identifierRole`.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ui/catalog/CatalogTexts.hpp"
#include "ui/catalog/ModelRowValues.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/model-page/ModelPublisherIdentity.hpp"

namespace corvane {

struct CatalogListRow {
    QString title;
    std::optional<QString> subtitle;
    std::optional<QString> note;
    bool noteIsCaution = false;
    ModelPublisherIdentity identity = ModelPublisherIdentity::unknown;
    QString fallbackSymbol;
    ModelRowStatusText status;
    // None: the row reads "Details load on open" instead of a size.
    std::optional<ModelRowQuantity> quantity;
    double opacity = 1.0;
    QString identifier;
    QString spokenValue;
    // What the row opens (a model id).
    std::string key;

    // A local catalog row and a published-list row.
    static CatalogListRow forModelRow(const ModelRowValues& values);
    static CatalogListRow forPublishedRow(const PublishedRowValues& values);
};

class CatalogListModel : public QAbstractListModel {
public:
    static constexpr int identifierRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;
    void setRows(std::vector<CatalogListRow> rows);
    const std::vector<CatalogListRow>& rows() const { return rows_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<CatalogListRow> rows_;
};

class CatalogRowDelegate : public QStyledItemDelegate {
public:
    static constexpr int rowHeight = 76;
    static constexpr int trailingWidth = 230;
    static constexpr int minimumWideWidth = 520;

    CatalogRowDelegate(const CatalogListModel* model, int horizontalInset, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // One line of plain text: line breaks and tabs become spaces.
    static QString oneLine(const QString& text);

private:
    const CatalogListModel* model_;
    int inset_;
    // One mark widget per look, rendered into rows (never shown).
    mutable std::map<std::pair<int, QString>, std::unique_ptr<ModelPublisherMark>> marks_;
};

// The list view of catalog rows: uniform painted rows; a click or Return opens the row.
class CatalogRowListView : public QListView {
public:
    CatalogRowListView(int horizontalInset, QWidget* parent = nullptr);
    CatalogListModel* rowModel() const { return model_; }
    void setOnOpen(std::function<void(const CatalogListRow&)> open) { onOpen_ = std::move(open); }
    // Opens the row at `index` as a click would.
    void openRow(int index);

private:
    CatalogListModel* model_ = nullptr;
    std::function<void(const CatalogListRow&)> onOpen_;
};

}  // namespace corvane
