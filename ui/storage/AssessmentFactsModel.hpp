// What a drive assessment shows, worked out without widgets: the fact rows (link class, sequential
// and scattered rates, duration, free space, date), the cautions that qualify them, the sentence
// comparing the drive with a faster connection, and the number-and-unit split of a figure.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "platform/json/DateText.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

struct AssessmentFactRow {
    enum class Kind { link, unitValue, measured };
    Kind kind = Kind::unitValue;
    QString label;
    QString text;
    std::optional<QString> detail;
    // The link row's colour.
    CVDynamicColor color = CVColor::inkSecondary;
    bool operator==(const AssessmentFactRow&) const = default;
};

struct AssessmentCaution {
    std::optional<QString> title;
    QString message;
    std::optional<QString> symbol;
    bool operator==(const AssessmentCaution&) const = default;
};

struct AssessmentFactsModel {
    // "This drive measured ... — about N.N× faster.", when the classification names a faster tier.
    static std::optional<QString> linkText(const VolumeAssessmentReport& report);
    static QString linkClassText(LinkClass linkClass);
    static CVDynamicColor linkClassColor(LinkClass linkClass);
    // The optimistic figure when present and at least 1, else the dependable one whatever it is.
    static std::optional<std::int64_t> freeSpaceFigure(const FreeSpace& space);
    static std::vector<AssessmentFactRow> facts(const VolumeAssessmentReport& report);
    // The cautions in order; `now` decides whether the measurement is more than a week old.
    static std::vector<AssessmentCaution> cautions(const VolumeAssessmentReport& report, SystemTime now);
};

// The number and the unit of a figure's text ("380 MB/s" → "380", "MB/s"): only for a text that
// starts with a digit, "<" or "-"; the unit is what follows the last space (empty without one).
struct UnitValueSplit {
    QString number;
    QString unit;
    bool operator==(const UnitValueSplit&) const = default;
};
std::optional<UnitValueSplit> unitValueSplit(const QString& text);
// The text, or the text, ", " and the detail.
QString unitValueAccessibilityLabel(const QString& text, const std::optional<QString>& detail);

}  // namespace corvane
