// The read-ahead section: "Read-ahead" with its help tip and the Auto/Off picker, and, for a stored
// depth this build does not run, a card that switches to a supported mode. It writes the host's
// binding on clicks only; a refresh sets what it shows without writing.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "conversations/plans/BudgetPlan.hpp"
#include "ui/budget/MemoryDialWording.hpp"
#include "ui/budget/ReadAheadModel.hpp"

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;
class QPushButton;

namespace corvane {

class CVText;
class HelpTip;

// The host's stored read-ahead depth: absent for Auto, 0 for Off.
struct ReadAheadDepthBinding {
    std::function<std::optional<std::int64_t>()> get;
    std::function<void(std::optional<std::int64_t>)> set;
};

class ReadAheadSection : public QWidget {
public:
    ReadAheadSection(ReadAheadDepthBinding binding, MemoryDialPresentation presentation, QWidget* parent = nullptr);
    // Reads the binding and the plan again; writes nothing.
    void refresh(const BudgetPlan& plan, bool readOnly);
    const ReadAheadState& state() const { return state_; }

    QAbstractButton* autoButton() const;
    QAbstractButton* offButton() const;
    QWidget* picker() const { return picker_; }
    QWidget* card() const { return card_; }
    QPushButton* useAutoButton() const { return useAuto_; }
    QPushButton* turnOffButton() const { return turnOff_; }
    HelpTip* helpTip() const { return helpTip_; }

private:
    void write(std::optional<std::int64_t> depth);

    ReadAheadDepthBinding binding_;
    ReadAheadState state_;
    QHBoxLayout* labelRow_ = nullptr;
    HelpTip* helpTip_ = nullptr;
    QWidget* picker_ = nullptr;
    QButtonGroup* group_ = nullptr;
    QWidget* card_ = nullptr;
    CVText* cardMessage_ = nullptr;
    QPushButton* useAuto_ = nullptr;
    QPushButton* turnOff_ = nullptr;
};

}  // namespace corvane
