// The generation card's head: its section label and the field for how many tokens a reply may have,
// between 1 and the chat's ceiling, with the range as a caption.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>

class QVBoxLayout;

namespace corvane {

class CVText;
class IntegerField;

class ResponseLimitControl : public QWidget {
public:
    // `store` receives the committed number, already clamped into 1 to the ceiling, when it differs
    // from the value shown (leaving the field untouched writes nothing).
    ResponseLimitControl(std::int64_t value, std::int64_t ceiling, bool isDisabled,
                         std::function<void(std::int64_t)> store, QWidget* parent = nullptr);

    // A refresh: shows the values without storing anything.
    void refresh(std::int64_t value, std::int64_t ceiling, bool isDisabled);

    // The field's upper bound: the ceiling, never below 1.
    static std::int64_t upperBound(std::int64_t ceiling);
    // "1 to " + the upper bound with grouped digits + " tokens" (a ceiling below 1 reads as 1, as
    // the field takes it).
    static QString caption(std::int64_t ceiling);
    // The caption beside a stored value: as above while the value lies in the range; a value above
    // it (a chat whose model cannot tell its ceiling yet reads a ceiling of 1) is named, so that the
    // caption never contradicts the field: "1 to 1 tokens fit now; this chat asks for 256".
    static QString caption(std::int64_t ceiling, std::int64_t value);

    IntegerField* field() const { return field_; }
    QString captionText() const;

private:
    void buildField(std::int64_t value);

    std::int64_t value_;
    std::int64_t ceiling_;
    std::function<void(std::int64_t)> store_;
    QWidget* fieldRow_ = nullptr;
    IntegerField* field_ = nullptr;
    CVText* caption_ = nullptr;
};

}  // namespace corvane
