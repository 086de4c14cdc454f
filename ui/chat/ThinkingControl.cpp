/*
 * Connects a switch to a callback that stores the thinking state. User clicks go out through the
 * callback, while outside changes come in through refresh with the switch's signals blocked, so
 * showing a value cannot store it again.
 */
#include "ui/chat/ThinkingControl.hpp"

#include <QSignalBlocker>
#include <QVBoxLayout>

#include "tokenizers/qwen4/Qwen4ChatEncoding.hpp"
#include "ui/kit/CVSwitchToggle.hpp"

namespace corvane {

ThinkingControl::ThinkingControl(bool isOn, bool isDisabled, std::function<void(bool)> store, QWidget* parent)
    : QWidget(parent), toggle_(new CVSwitchToggle(QStringLiteral("Thinking"), QStringLiteral("thinking"), this)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(toggle_);
    refresh(isOn, isDisabled);
    // `clicked` only: a refresh's setChecked also emits `toggled`.
    connect(toggle_, &CVSwitchToggle::clicked, this, [store = std::move(store)](bool checked) {
        // An empty callback is allowed; the switch then moves without reporting anything.
        if (store) store(checked);
    });
}

void ThinkingControl::refresh(bool isOn, bool isDisabled) {
    const QSignalBlocker quiet(toggle_);
    toggle_->setChecked(isOn);
    toggle_->setEnabled(!isDisabled);
}

bool ThinkingControl::isOn(const std::optional<std::string>& reasoningEffort) {
    if (!reasoningEffort) return false;
    // Text that is no known effort yields no value, so has_value must be tested before the result
    // is read.
    const auto effort = qwen4ReasoningEffort(*reasoningEffort);
    return effort.has_value() && *effort != Qwen4ReasoningEffort::off;
}

}  // namespace corvane
