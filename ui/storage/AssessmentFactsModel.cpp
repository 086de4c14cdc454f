/*
 * Turns an assessment report into display rows and cautions as plain values, with no widgets
 * involved. The fact rows come in a fixed order, and the rows for the spot test and the free space
 * are left out when the report lacks them, so a report without either still yields a link row and
 * a date row. The cautions are tested independently of one another and several can apply at once.
 * The split of a figure into number and unit works on the finished text, so it depends on how the
 * formatter writes figures.
 */
#include "ui/storage/AssessmentFactsModel.hpp"

#include "display-text/CVFormat.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/text/NumberText.hpp"

namespace corvane {

namespace {

QString factsText(const std::string& text) { return QString::fromStdString(text); }

// A duration of zero or less gives a rate of 0 instead of a division by zero. For example,
// 500,000,000 bytes in 2 seconds give 250,000,000 bytes per second.
double factsRate(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

}  // namespace

// All three classification figures are needed, since the sentence uses each of them; if one is
// absent there is no sentence and cautions() adds no faster-port note.
std::optional<QString> AssessmentFactsModel::linkText(const VolumeAssessmentReport& report) {
    const auto& classification = report.classification;
    if (!classification.measuredBytesPerSecond || !classification.fasterTierMultiple ||
        !classification.fasterTierName)
        return std::nullopt;
    const double measured = *classification.measuredBytesPerSecond;
    // The faster rate is derived, not stored: with 400,000,000 bytes per second measured and a
    // multiple of 2.5, the sentence gives the other connection 1,000,000,000 bytes per second and
    // ends with "about 2.5× faster."
    const double multiple = *classification.fasterTierMultiple;
    return QStringLiteral("This drive measured ") + factsText(CVFormat::byteRate(measured)) + QStringLiteral(". A ") +
           factsText(*classification.fasterTierName) + QStringLiteral(" connection has measured ") +
           factsText(CVFormat::byteRate(multiple * measured)) + QStringLiteral(" \u2014 about ") +
           factsText(fixedText(multiple, 1)) + QStringLiteral("\u00D7 faster.");
}

QString AssessmentFactsModel::linkClassText(LinkClass linkClass) {
    switch (linkClass) {
        case LinkClass::belowUSB3Gen2:
            return QStringLiteral("slower than USB3 Gen2");
        case LinkClass::usb3Gen2:
            return QStringLiteral("USB3 Gen2 class");
        case LinkClass::ambiguous:
            return QStringLiteral("between the known ceilings");
        case LinkClass::usb4OrThunderbolt:
            return QStringLiteral("USB4 / Thunderbolt class");
        case LinkClass::internalNVMe:
            return QStringLiteral("internal NVMe class");
    }
    // Reached only for a value outside the named classes, which then reads the same as an
    // ambiguous one. linkClassColor() falls back to the ambiguous colour in the same way, so text
    // and colour agree.
    return QStringLiteral("between the known ceilings");
}

// The two slowest classes share the warning colour and the two fastest the success colour. An
// ambiguous result stays neutral, as it supports neither judgement.
CVDynamicColor AssessmentFactsModel::linkClassColor(LinkClass linkClass) {
    switch (linkClass) {
        case LinkClass::belowUSB3Gen2:
        case LinkClass::usb3Gen2:
            return CVColor::warning;
        case LinkClass::ambiguous:
            return CVColor::inkSecondary;
        case LinkClass::usb4OrThunderbolt:
        case LinkClass::internalNVMe:
            return CVColor::success;
    }
    return CVColor::inkSecondary;
}

// An optimistic figure of 0 or less is treated as no answer. With optimistic 0 and dependable
// 5,000 the result is 5,000; with optimistic 0 and no dependable figure it is absent, and facts()
// drops the row. A dependable figure can be zero or negative, so the row is formatted with its
// sign.
std::optional<std::int64_t> AssessmentFactsModel::freeSpaceFigure(const FreeSpace& space) {
    if (space.optimisticBytes && *space.optimisticBytes >= 1) return space.optimisticBytes;
    return space.dependableBytes;
}

std::vector<AssessmentFactRow> AssessmentFactsModel::facts(const VolumeAssessmentReport& report) {
    std::vector<AssessmentFactRow> rows;
    const LinkClass linkClass = report.classification.linkClass;
    rows.push_back({AssessmentFactRow::Kind::link, QStringLiteral("Link"), linkClassText(linkClass), std::nullopt,
                    linkClassColor(linkClass)});
    // The three spot rows appear together or not at all. A report without a spot test has no rates
    // to show, and zeros would look like a measurement.
    if (const auto& spot = report.spot) {
        rows.push_back({AssessmentFactRow::Kind::unitValue, QStringLiteral("Sequential"),
                        factsText(CVFormat::byteRate(factsRate(spot->sequentialBytesRead, spot->sequentialSeconds))),
                        factsText(CVFormat::bytes(spot->sequentialBytesRead)) + QStringLiteral(" read")});
        // A negative read size can only come from a damaged ledger entry: it shows with its sign.
        const QString readSize = spot->scatteredReadBytes < 0
                                     ? factsText(CVFormat::signedBytes(spot->scatteredReadBytes))
                                     : factsText(CVFormat::bytes(static_cast<std::uint64_t>(spot->scatteredReadBytes)));
        rows.push_back({AssessmentFactRow::Kind::unitValue, QStringLiteral("Scattered"),
                        factsText(CVFormat::byteRate(factsRate(spot->scatteredBytesRead, spot->scatteredSeconds))),
                        factsText(CVFormat::integerFormatter(spot->scatteredReadCount)) +
                            QStringLiteral(" reads of ") + readSize});
        // The sum of the two byte counts could pass the 64-bit limit if the stored counts are
        // damaged. It then shows as the largest value instead of wrapping round to a small,
        // believable one.
        const std::uint64_t total =
            checkedAdd(spot->sequentialBytesRead, spot->scatteredBytesRead).value_or(UINT64_MAX);
        rows.push_back({AssessmentFactRow::Kind::unitValue, QStringLiteral("Duration"),
                        factsText(CVFormat::coarseDuration(spot->durationSeconds)),
                        factsText(CVFormat::bytes(total)) + QStringLiteral(" in total")});
    }
    if (const auto free = freeSpaceFigure(report.space)) {
        rows.push_back({AssessmentFactRow::Kind::unitValue, QStringLiteral("Free space"),
                        factsText(CVFormat::signedBytes(*free)), std::nullopt});
    }
    rows.push_back({AssessmentFactRow::Kind::measured, QStringLiteral("Assessed"),
                    factsText(CVFormat::date(report.assessedAt)), std::nullopt});
    return rows;
}

// The order of the tests is the order on the page: not measured, too old, faster port, short
// reads, cache. Keep it when adding a caution, since the view shows them as they come.
std::vector<AssessmentCaution> AssessmentFactsModel::cautions(const VolumeAssessmentReport& report, SystemTime now) {
    std::vector<AssessmentCaution> out;
    if (report.caution)
        out.push_back({QStringLiteral("This drive was not measured"), factsText(*report.caution), std::nullopt});
    // The comparison is strict, so a measurement exactly at the limit is not yet stale. A date in
    // the future gives a negative age and raises no caution.
    if (now - report.assessedAt > std::chrono::seconds(VolumeAssessmentReport::staleAfterSeconds)) {
        out.push_back({std::nullopt, QStringLiteral("That measurement is more than a week old \u2014 assess the drive again."),
                       std::nullopt});
    }
    if (const auto link = linkText(report)) out.push_back({QStringLiteral("A faster port exists"), *link, std::nullopt});
    if (const auto& spot = report.spot) {
        if (spot->shortReadCount >= 1) {
            out.push_back({QStringLiteral("Short reads"),
                           factsText(CVFormat::integerFormatter(spot->shortReadCount)) +
                               QStringLiteral(" reads came back short. A drive that returns short reads is a drive "
                                              "that is going away."),
                           QStringLiteral("exclamationmark.triangle")});
        }
        // This qualifies the rates even when the test otherwise went well: reads served from
        // memory can look faster than the drive.
        if (!spot->cacheBypassed) {
            out.push_back({QStringLiteral("The cache could not be bypassed"),
                           QStringLiteral("O_DIRECT was refused on this filesystem, so these numbers may include the "
                                          "page cache."),
                           std::nullopt});
        }
    }
    return out;
}

// "1.5 GB/s" splits into "1.5" and "GB/s", and "380" into "380" and an empty unit. Because the
// last space is used, "1 h 20 min" becomes "1 h 20" and "min". A text such as "unknown" gives
// nothing, so the caller shows it whole.
std::optional<UnitValueSplit> unitValueSplit(const QString& text) {
    // Must come before front(), which may not be called on an empty string.
    if (text.isEmpty()) return std::nullopt;
    const QChar first = text.front();
    if (!first.isDigit() && first != QLatin1Char('<') && first != QLatin1Char('-')) return std::nullopt;
    const qsizetype space = text.lastIndexOf(QLatin1Char(' '));
    if (space < 0) return UnitValueSplit{text, QString()};
    return UnitValueSplit{text.left(space), text.mid(space + 1)};
}

QString unitValueAccessibilityLabel(const QString& text, const std::optional<QString>& detail) {
    return detail ? text + QStringLiteral(", ") + *detail : text;
}

}  // namespace corvane
