// The reply of the turn under way, laid out like a reply block: the streaming text with its caret,
// until the first token a status line (reading the prompt, restoring the conversation or the current
// phase), and the run's reproducibility facts once it reports them. It only shows the snapshot.
#pragma once

#include <QWidget>
#include <optional>

#include "answer-markdown/StreamingMarkdown.hpp"
#include "run-control/snapshot/RunSnapshot.hpp"

class QVBoxLayout;

namespace corvane {

class CVText;
class StreamingText;

class PendingTurnView : public QWidget {
public:
    explicit PendingTurnView(QWidget* parent = nullptr);

    void setSnapshot(const RunSnapshot& snapshot, bool isRunning, bool reduceMotion);

    StreamingText* streamingText() const { return text_; }
    // The status line; hidden when there is none.
    CVText* statusLine() const { return status_; }
    QWidget* footer() const { return footer_; }

private:
    void setFooter(const std::optional<ReproducibilityFooter>& footer);

    QVBoxLayout* column_ = nullptr;
    StreamingText* text_ = nullptr;
    CVText* status_ = nullptr;
    QWidget* footer_ = nullptr;
    std::optional<ReproducibilityFooter> shownFooter_;
    // Reads the spoken form of the reply as it grows.
    StreamingMarkdown spokenReader_;
};

}  // namespace corvane
