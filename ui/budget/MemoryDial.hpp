// The memory dial: the tier bar of a plan with a thumb on the stated budget, moved by pressing and
// dragging on the track, by the Left and Right keys or as an accessible slider. It proposes budgets
// through `onChange` and changes nothing itself; without `onChange` it is read-only.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "conversations/plans/BudgetPlan.hpp"
#include "ui/budget/DialTrackDamage.hpp"

class QVariantAnimation;

namespace corvane {

class CVText;
class TierBar;

// The painted track: the tier bar (30 px) centred in the 40 px of the thumb, and the thumb. A new
// plan or animation step repaints only the spans of the track that changed.
class MemoryDialTrack : public QWidget {
public:
    MemoryDialTrack(const BudgetPlan& plan, QWidget* parent = nullptr);
    void setPlan(const BudgetPlan& plan, std::optional<BudgetPlan> from);
    void setProgress(double progress);
    // The thumb's left edge at the current width and progress.
    double thumbOffset() const;
    QRectF barRect() const;
    std::function<void(double x)> onPointer;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // What the track draws at the current width, plan and progress.
    DialTrackFrame frame() const;
    // Schedules the repaint of what differs from the frame last scheduled.
    void updateChanged();

    BudgetPlan plan_;
    std::optional<BudgetPlan> from_;
    double progress_ = 1;
    // The frame of the last scheduled repaint, at the width it was worked out for.
    std::optional<DialTrackFrame> shown_;
    int shownWidth_ = -1;
};

class MemoryDial : public QWidget {
public:
    using OnChange = std::function<void(std::uint64_t)>;

    MemoryDial(const BudgetPlan& plan, OnChange onChange, QWidget* parent = nullptr);

    // Shows a new plan in place; `animated` moves the track with the spring unless motion is reduced.
    void setPlan(const BudgetPlan& plan, bool animated = false);
    // Makes the dial editable (a change function) or read-only (none).
    void setOnChange(OnChange onChange);
    const BudgetPlan& plan() const { return plan_; }
    bool isEditable() const { return static_cast<bool>(onChange_); }
    MemoryDialTrack* track() const { return track_; }
    const QVariantAnimation* animation() const { return animation_; }

    // The accessible slider's operations.
    void setSliderValue(double value);
    void stepBy(bool increase);
    QString accessibleValueText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void propose(std::uint64_t budget);
    void refreshTexts();

    BudgetPlan plan_;
    OnChange onChange_;
    MemoryDialTrack* track_ = nullptr;
    CVText* budget_ = nullptr;
    CVText* statedAtStart_ = nullptr;
    CVText* ceiling_ = nullptr;
    CVText* minimum_ = nullptr;
    QVariantAnimation* animation_ = nullptr;
};

}  // namespace corvane
