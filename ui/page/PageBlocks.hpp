// The larger page pieces: titled sections, the product header with its logo tile, the transfer block
// with its progress bar and location, and the parts of model rows (identity, quantity, chevron).
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ui/design/CVColor.hpp"
#include "ui/kit/ValueText.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {

class CVPageSection : public QWidget {
public:
    CVPageSection(std::optional<QString> title, bool showsSeparator, QWidget* content, QWidget* parent = nullptr);
};

class CVProductTile : public QWidget {
public:
    CVProductTile(int size, QWidget* content, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class CVProductHeader : public QWidget {
public:
    // The logo and actions are built twice (once per arrangement), hence builders.
    CVProductHeader(const QString& title, std::optional<QString> subtitle,
                    std::optional<std::pair<CVPageStatusTone, QString>> status, const std::function<QWidget*()>& logo,
                    const std::function<std::vector<QWidget*>()>& actions, QWidget* parent = nullptr);
};

class CVProgressBar : public QWidget {
public:
    CVProgressBar(double fraction, int height, QWidget* parent = nullptr);
    static double clamped(double fraction);
    // "progress" with CVFormat.percent of the clamped fraction, no decimals.
    static QString spokenValue(double fraction);
    void setFraction(double fraction);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_;
};

class CVPathLabel : public QWidget {
public:
    CVPathLabel(const QString& path, const QString& systemImage, QWidget* parent = nullptr);
};

struct CVTransferFields {
    std::optional<QString> headline;
    std::optional<QString> headlineDetail;
    std::optional<QString> meta;
    std::optional<double> fraction;
    std::optional<QString> sentence;
    std::optional<QString> path;
    std::optional<QString> accessibilitySummary;
};

class CVTransferBlock : public QWidget {
public:
    CVTransferBlock(CVTransferFields fields, const std::function<std::vector<QWidget*>()>& links,
                    QWidget* parent = nullptr);
    // The summary, else the present ones of headline, detail, meta and sentence joined with ", ".
    static QString accessibilityValue(const CVTransferFields& fields);
};

class CVRowIdentity : public QWidget {
public:
    CVRowIdentity(const QString& title, std::optional<QString> subtitle, std::optional<QString> note,
                  CVDynamicColor noteColor, QWidget* mark, QWidget* parent = nullptr);
};

class CVRowQuantity : public CVText {
public:
    CVRowQuantity(const QString& text, ValueProvenance provenance, QWidget* parent = nullptr);
};

class CVDisclosureChevron : public QWidget {
public:
    explicit CVDisclosureChevron(QWidget* parent = nullptr);
};

}  // namespace corvane
