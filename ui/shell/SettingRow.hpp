// A settings row: a label column (title and optional caption) beside its control from 560 points
// of width, stacked above it below that; the layout behind it, and the small value text rows show.
#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/kit/ItemListLayout.hpp"
#include "ui/shell/SettingRowLayoutMath.hpp"

namespace corvane {

// Lays out exactly two items (label column, control) through the row geometry; any other count is
// zero high and places nothing.
class CVSettingRowLayout : public ItemListLayout {
public:
    explicit CVSettingRowLayout(SettingRowMetrics metrics, QWidget* parent = nullptr);

    void setForcesStack(bool forcesStack);
    const SettingRowMetrics& metrics() const { return metrics_; }

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<SettingRowChildHeight> childHeights() const;

    SettingRowMetrics metrics_;
};

class SettingRow : public QWidget {
public:
    // `control` becomes the row's child. A compact width class or a large text size stack the row.
    SettingRow(const QString& title, std::optional<QString> caption, QWidget* control, QWidget* parent = nullptr);

    void setForcesStack(bool forcesStack) { layout_->setForcesStack(forcesStack); }
    QWidget* labelColumn() const { return labelColumn_; }
    QWidget* control() const { return control_; }

private:
    CVSettingRowLayout* layout_;
    QWidget* labelColumn_;
    QWidget* control_;
};

// A read-only value in the figure font and a given colour.
class SettingFigure : public CVText {
public:
    SettingFigure(const QString& text, CVDynamicColor color, QWidget* parent = nullptr);
};

}  // namespace corvane
