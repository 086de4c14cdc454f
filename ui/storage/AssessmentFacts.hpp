// What one drive assessment found: link class, read rates, duration, free space and date as facts,
// the cautions that qualify them, and "Assess again" / "Forget this measurement" when offered.
#pragma once

#include <QWidget>
#include <functional>

#include "storage-locations/assessment/VolumeAssessmentReport.hpp"

class QAbstractButton;

namespace corvane {

class AssessmentFacts : public QWidget {
public:
    // "Now" for the age caution is the moment the view is built.
    AssessmentFacts(const VolumeAssessmentReport& report, std::function<void()> onReassess,
                    std::function<void()> onForget, QWidget* parent = nullptr);
    AssessmentFacts(const VolumeAssessmentReport& report, std::function<void()> onReassess,
                    std::function<void()> onForget, SystemTime now, QWidget* parent = nullptr);

    QAbstractButton* reassessButton() const { return reassess_; }
    QAbstractButton* forgetButton() const { return forget_; }

private:
    QAbstractButton* reassess_ = nullptr;
    QAbstractButton* forget_ = nullptr;
};

}  // namespace corvane
