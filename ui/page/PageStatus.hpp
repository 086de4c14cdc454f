// The pages' four-valued status with its dot, spoken status line and compact readiness line, the
// hairline separator and the tinted inline note.
#pragma once

#include <QWidget>
#include <optional>

#include "ui/design/CVColor.hpp"

namespace corvane {

enum class CVPageStatusTone { moving, ready, idle, attention };

struct CVPageStatusToneStyle {
    CVDynamicColor dot;
    std::optional<CVDynamicColor> halo;  // none for idle
    QString spokenWord;
    QString noteSymbol;
    CVDynamicColor noteBackground;
};
CVPageStatusToneStyle pageStatusToneStyle(CVPageStatusTone tone);
// "status, " followed by the tone's spoken word.
QString pageStatusLabel(CVPageStatusTone tone);

// A dot of `diameter` with its halo (6 px wider) painted inside a widget 6 px larger, so the halo
// never needs to paint outside the widget; layouts that align the dot account for the 3 px.
class CVStatusDot : public QWidget {
public:
    CVStatusDot(CVPageStatusTone tone, int diameter, QWidget* parent = nullptr);
    int diameter() const { return diameter_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CVPageStatusTone tone_;
    int diameter_;
};

class CVStatusLine : public QWidget {
public:
    CVStatusLine(CVPageStatusTone tone, const QString& sentence, QWidget* parent = nullptr);
};

class CVReadinessLine : public QWidget {
public:
    CVReadinessLine(CVPageStatusTone tone, const QString& phrase, QWidget* parent = nullptr);
};

// The status dot and sentence of a list row, read as one status.
class CVRowStatus : public QWidget {
public:
    CVRowStatus(CVPageStatusTone tone, const QString& sentence, Qt::Alignment alignment, QWidget* parent = nullptr);
};

class CVHairline : public QWidget {
public:
    explicit CVHairline(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class CVInlineNote : public QWidget {
public:
    CVInlineNote(const QString& message, std::optional<QString> title, CVPageStatusTone tone,
                 std::optional<QString> systemImage, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CVPageStatusTone tone_;
};

}  // namespace corvane
