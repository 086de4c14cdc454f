// A capsule with an optional symbol and a short text tinted by a tone, and the chip that tells
// whether a run's byte counts add up.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "run-control/snapshot/RunSnapshotValues.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

enum class StatusChipTone { neutral, ok, caution, refuse, verify };

CVDynamicColor toneColor(StatusChipTone tone);

class StatusChip : public QWidget {
public:
    StatusChip(const QString& text, StatusChipTone tone, std::optional<QString> systemImage, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    StatusChipTone tone_;
    std::optional<QString> systemImage_;
};

struct AccountingChipPresentation {
    QString text;
    StatusChipTone tone;
    QString systemImage;
    QString help;
    QString accessibilityValue;
};

AccountingChipPresentation accountingChipPresentation(const MetricEvidenceStatus& status);

// A status chip for a byte-accounting status, with its help text as tooltip and hint.
StatusChip* makeAccountingStatusChip(const MetricEvidenceStatus& status, QWidget* parent = nullptr);

}  // namespace corvane
