// The switch that turns a Qwen4 chat's thinking on or off, and how a stored reasoning effort reads.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace corvane {

class CVSwitchToggle;

class ThinkingControl : public QWidget {
public:
    // `store` receives the new state once per click of the user's; a refresh never calls it.
    ThinkingControl(bool isOn, bool isDisabled, std::function<void(bool)> store, QWidget* parent = nullptr);
    void refresh(bool isOn, bool isDisabled);

    // On for "xhigh", "high" and "low"; off when absent, "off" or any text that is no effort.
    static bool isOn(const std::optional<std::string>& reasoningEffort);

    CVSwitchToggle* toggle() const { return toggle_; }

private:
    CVSwitchToggle* toggle_;
};

}  // namespace corvane
