// The presets section of the memory dial view: "Presets" beside (compact) or above (detailed) the
// Floor, Balanced and Generous buttons, and a note under them for each preset past the ceiling.
#pragma once

#include <QAbstractButton>
#include <array>
#include <functional>

#include "ui/budget/BudgetPresetsModel.hpp"
#include "ui/budget/MemoryDialWording.hpp"

namespace corvane {

class CVText;

// One preset: title and budget on the left, a check mark when it is the stated budget.
class BudgetPresetButton : public QAbstractButton {
public:
    explicit BudgetPresetButton(QWidget* parent = nullptr);
    void setItem(const BudgetPresetItem& item);
    const BudgetPresetItem& item() const { return item_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BudgetPresetItem item_;
};

class BudgetPresetsSection : public QWidget {
public:
    // `commit` receives the pressed preset and the budget it stands for now.
    using Commit = std::function<void(BudgetPlan::Preset, std::uint64_t)>;
    BudgetPresetsSection(MemoryDialPresentation presentation, Commit commit, QWidget* parent = nullptr);
    void setPlan(const BudgetPlan& plan, bool readOnly);
    const std::array<BudgetPresetButton*, 3>& buttons() const { return buttons_; }
    const std::array<CVText*, 3>& notes() const { return notes_; }

private:
    Commit commit_;
    std::array<BudgetPresetButton*, 3> buttons_{};
    std::array<CVText*, 3> notes_{};
};

}  // namespace corvane
