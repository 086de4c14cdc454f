// One stored message in the transcript: the user's prompt as a tinted bubble on the trailing side,
// a reply as an open column on the leading side with its markdown, measured facts, the split of pass
// time behind a disclosure, and for a failed turn the headline, the raw error on demand and the
// one recovery the screen offers. Its two disclosure flags belong to the message id and survive
// updates of the message.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "conversations/documents/Message.hpp"

class QAbstractButton;
class QVBoxLayout;

namespace corvane {

class ChatSymbol;
class CVText;

struct MessageBlockActions {
    std::function<void()> onRetry;
    std::function<void()> onVerifyModelFiles;
    std::function<void()> onReviewModel;
    std::function<void()> onAdjustChatSettings;
};

class MessageBlockView : public QWidget {
public:
    static constexpr int columnMaximumWidth = 640;
    static constexpr int oppositeEdgeGap = 48;

    MessageBlockView(const Message& message, const std::string& modelName, MessageBlockActions actions,
                     QWidget* parent = nullptr);

    // Rebuilds the content when the message or the name differs; the disclosure flags stay.
    void setMessage(const Message& message, const std::string& modelName, MessageBlockActions actions);
    const Message& message() const { return message_; }

    bool showsErrorDetails() const { return showsErrorDetails_; }
    bool showsPhaseSplit() const { return showsPhaseSplit_; }
    void toggleErrorDetails();
    void togglePhaseSplit();

    // The parts, for tests: absent when not shown.
    QAbstractButton* detailsButton() const { return detailsButton_; }
    QAbstractButton* phaseSplitButton() const { return phaseButton_; }
    std::vector<QAbstractButton*> recoveryButtons() const { return recoveryButtons_; }
    QString failureHeadline() const;
    std::string failureSymbol() const;
    QWidget* errorDetails() const { return errorText_; }
    int phaseSplitBarCount() const;

private:
    void rebuild();
    void showErrorDetailsState();
    void addFailureSection(QVBoxLayout* column);
    void addTelemetry(QVBoxLayout* column);

    Message message_;
    std::string modelName_;
    MessageBlockActions actions_;
    bool showsErrorDetails_ = false;
    bool showsPhaseSplit_ = false;

    QWidget* content_ = nullptr;
    QAbstractButton* detailsButton_ = nullptr;
    QAbstractButton* phaseButton_ = nullptr;
    ChatSymbol* detailsChevron_ = nullptr;
    ChatSymbol* phaseChevron_ = nullptr;
    CVText* headline_ = nullptr;
    ChatSymbol* headlineSymbol_ = nullptr;
    QWidget* errorText_ = nullptr;
    QWidget* phaseSplit_ = nullptr;
    std::vector<QAbstractButton*> recoveryButtons_;
};

}  // namespace corvane
