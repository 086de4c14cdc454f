// The page kit's arrangements: two columns that stack below a width (CVColumns, and the list row
// on it), first-fit between a wide and a narrow arrangement (CVFirstFit, and the quiet row on it).
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "ui/kit/ItemListLayout.hpp"

namespace corvane {

struct CVColumnsGeometry {
    qreal spacing = 16;
    qreal minimumWideWidth = 0;
    qreal trailingWidth = 0;
    qreal stackedSpacing = 8;

    bool isWide(qreal width) const { return minimumWideWidth <= width; }
    // W − spacing − trailing width, never below 0.
    qreal leadingWidth(qreal width) const;

    struct Placement {
        QRectF leading;  // height: the subview's height for its proposed width
        QRectF trailing;
    };
    using HeightForWidth = std::function<qreal(qreal)>;
    // The size for a proposed width (nullopt: the minimum wide width); zero height unless there are
    // exactly two subviews.
    QSizeF size(std::optional<qreal> proposedWidth, int subviews, const HeightForWidth& leading,
                const HeightForWidth& trailing) const;
    std::optional<Placement> place(const QRectF& bounds, int subviews, const HeightForWidth& leading,
                                   const HeightForWidth& trailing) const;
};

class CVColumnsLayout : public ItemListLayout {
public:
    CVColumnsLayout(CVColumnsGeometry geometry, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    void setGeometry(const QRect& rect) override;

private:
    qreal itemHeight(int index, qreal width) const;
    CVColumnsGeometry geometry_;
};

// Shows the first of two arrangements whose ideal width fits the width it is given, else the second.
class CVFirstFit : public QWidget {
public:
    CVFirstFit(QWidget* wide, QWidget* narrow, QWidget* parent = nullptr);
    bool showsWide() const { return showsWide_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void choose(int width);
    QWidget* wide_;
    QWidget* narrow_;
    bool showsWide_ = true;
};

// A leading content and a trailing column (stacked to the trailing edge) in CVColumns with spacing
// 16 and stacked spacing 8, padded 12 above and below.
class CVListRow : public QWidget {
public:
    CVListRow(qreal minimumWideWidth, qreal trailingWidth, QWidget* leading, const std::vector<QWidget*>& trailing,
              QWidget* parent = nullptr);
};

// A label side and a control side on one line when they fit, else stacked; padded 8 above and below.
class CVQuietRow : public QWidget {
public:
    CVQuietRow(const std::function<QWidget*()>& leading, const std::function<std::vector<QWidget*>()>& trailing,
               QWidget* parent = nullptr);
    CVFirstFit* firstFit() const { return firstFit_; }

private:
    CVFirstFit* firstFit_ = nullptr;
};

}  // namespace corvane
