// The general error card: a tinted headline, a sentence, optional figures, the raw error behind a
// disclosure, and the caller's actions.
#pragma once

#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

#include "ui/kit/StatusChip.hpp"

class QToolButton;

namespace corvane {

class NamedErrorCard : public QWidget {
public:
    NamedErrorCard(const QString& headline, const QString& message, std::optional<QString> namedError,
                   StatusChipTone tone, const std::vector<std::pair<QString, QString>>& numbers, QWidget* actions,
                   QWidget* parent = nullptr);

    bool showingRaw() const { return showingRaw_; }
    void setShowingRaw(bool showing);
    QToolButton* disclosure() const { return disclosure_; }
    int figureRowCount() const { return figureRows_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StatusChipTone tone_;
    bool showingRaw_ = false;
    int figureRows_ = 0;
    QToolButton* disclosure_ = nullptr;
    QWidget* raw_ = nullptr;
};

}  // namespace corvane
