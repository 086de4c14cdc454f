// The expert knobs a chat may set where its runtime accepts them (read-ahead, pool slots): their
// titles, help and ranges, the stepper's rules, and the row that shows and edits one of them.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QToolButton;

namespace corvane {

class CVText;

struct ExpertKnob {
    std::string_view name;  // the run knob's name
    std::string_view title;
    std::string_view help;
    std::int64_t lower = 0;
    std::int64_t upper = 0;

    static const ExpertKnob& readAhead();
    static const ExpertKnob& poolSlots();
    // The knobs `supportedKnobs` names, in the order the card shows them.
    static std::vector<ExpertKnob> offered(const std::set<std::string>& supportedKnobs);

    // "Auto" when absent, else the number in plain digits.
    static QString valueText(std::optional<std::int64_t> stored);
    // Where the stepper sits: the stored number, or the lower bound while automatic.
    std::int64_t stepperValue(std::optional<std::int64_t> stored) const;
    // The number one step stores (`up` or down), or none when the stepper is at that end.
    std::optional<std::int64_t> stepped(std::optional<std::int64_t> stored, bool up) const;
};

class ExpertKnobRow : public QWidget {
public:
    // `store` receives a new number, or none for automatic (the reset button).
    ExpertKnobRow(const ExpertKnob& knob, std::optional<std::int64_t> stored,
                  std::function<void(std::optional<std::int64_t>)> store, QWidget* parent = nullptr);
    void refresh(std::optional<std::int64_t> stored);

    QToolButton* stepDown() const { return down_; }
    QToolButton* stepUp() const { return up_; }
    QToolButton* reset() const { return reset_; }
    QString valueShown() const;

private:
    ExpertKnob knob_;
    std::optional<std::int64_t> stored_;
    CVText* value_;
    QToolButton* down_;
    QToolButton* up_;
    QToolButton* reset_;
};

}  // namespace corvane
