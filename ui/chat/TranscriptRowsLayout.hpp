// The transcript's message rows stacked top to bottom at the full width, with their heights for a
// width kept until a row changes: a token in the reply under way never measures the stored rows.
#pragma once

#include <QLayout>
#include <map>
#include <optional>
#include <vector>

namespace corvane {

class TranscriptRowsLayout : public QLayout {
public:
    explicit TranscriptRowsLayout(QWidget* parent = nullptr);
    ~TranscriptRowsLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    // As a box layout: when some shown row's height follows its width.
    bool hasHeightForWidth() const override { return sizes().heightForWidth; }
    int heightForWidth(int width) const override;
    int minimumHeightForWidth(int width) const override { return heightForWidth(width); }
    void setGeometry(const QRect& rect) override;
    void invalidate() override;

private:
    struct Sizes {
        QSize hint;
        QSize minimum;
        Qt::Orientations expanding;
        bool heightForWidth = false;
    };
    const Sizes& sizes() const;
    // The rows' height at a width inside the margins.
    int rowsHeight(int innerWidth) const;
    static int itemHeight(QLayoutItem* item, int width);

    std::vector<QLayoutItem*> items_;
    mutable std::optional<Sizes> sizes_;
    mutable std::map<int, int> heights_;
};

}  // namespace corvane
