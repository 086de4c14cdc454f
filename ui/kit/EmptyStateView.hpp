// What a screen or panel shows when it has nothing to show: a symbol, a title, an explanation and
// an optional button, centred.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

namespace corvane {

class EmptyStateView : public QWidget {
public:
    EmptyStateView(std::optional<QString> systemImage, const QString& headline, const QString& message,
                   std::optional<QString> actionTitle, std::function<void()> action, QWidget* parent = nullptr);
    // The button is offered only when both a title and an action are given.
    bool showsButton() const { return showsButton_; }

private:
    bool showsButton_ = false;
};

}  // namespace corvane
