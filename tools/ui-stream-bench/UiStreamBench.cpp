// ui-stream-bench: what streaming a reply into the chat screen costs per token. A seeded transcript
// of 500 messages, then a 2,000-token markdown reply (paragraphs, a list, a code fence), one run
// snapshot change and one event-loop pass per token, so each token is on screen when the step
// returns. Anchor, at the same width in the same run: a QPlainTextEdit appending the same tokens
// (insert at the end, scroll to the bottom, one event-loop pass). Prints JSON.
#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform/text/NumberText.hpp"
#include "tools/support/HelpOption.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/design/CVTheme.hpp"
#include "ui/testing/ScriptedChatModel.hpp"

using namespace corvane;

namespace {

using BenchClock = std::chrono::steady_clock;

// Builds the token list by position, so a list and a code fence land at fixed places whatever the
// random words are. For 2,000 tokens the lists start at tokens 200, 800 and 1,400, the fences at
// 400, 1,000 and 1,600. The other branches add one token a turn, so the size meets those positions
// exactly.
std::vector<std::string> benchTokens(std::mt19937& random, int count) {
    const std::vector<std::string> words = {"the",         "index",   "moves",  "first",   "because",
                                            "tiles",       "refer",   "to",     "it",      "and",
                                            "**digests**", "`pread`", "stream", "experts", "layer"};
    std::vector<std::string> tokens;
    int sinceBreak = 0;
    while (static_cast<int>(tokens.size()) < count) {
        const auto n = tokens.size();
        if (n % 600 == 200) {
            for (const char* piece : {"\n\n", "- ", "first ", "item\n", "- ", "second ", "item\n", "\n"})
                tokens.emplace_back(piece);
        } else if (n % 600 == 400) {
            for (const char* piece : {"\n\n```", "cpp\n", "int x ", "= 1;\n", "return x;", "\n```\n\n"})
                tokens.emplace_back(piece);
        } else if (++sinceBreak > 60) {
            tokens.emplace_back(".\n\n");
            sinceBreak = 0;
        } else {
            // Takes the engine's raw output, whose sequence the standard fixes for a seed; a
            // library distribution could give other words on another platform.
            tokens.push_back(words[random() % words.size()] + " ");
        }
    }
    // A list adds eight pieces at once and a fence six, so the loop can pass the count: asked for
    // 203, it stops at 208 and is cut back here.
    tokens.resize(static_cast<std::size_t>(count));
    return tokens;
}

struct BenchFigures {
    double tokensPerSecond = 0;
    double p50 = 0;
    double p99 = 0;
    // Above 1 when the later steps cost more than the early ones, that is, when the cost grows
    // with the reply.
    double lastOverFirst = 0;
};

// Takes its own copy, since sorting destroys the order of arrival. Needs at least one sample,
// because the percentiles index the vector directly.
BenchFigures benchFigures(std::vector<double> millis) {
    BenchFigures figures;
    double total = 0;
    for (double m : millis) total += m;
    // The samples are milliseconds: 2,000 of them adding up to 4,000 ms give 500 tokens per
    // second.
    figures.tokensPerSecond = total > 0 ? static_cast<double>(millis.size()) * 1000.0 / total : 0;
    double first = 0, last = 0;
    // Must run before the sort, while the index still means time. Below 400 samples the two
    // windows overlap, which pulls the ratio towards 1.
    for (std::size_t i = 0; i < 200 && i < millis.size(); ++i) {
        first += millis[i];
        last += millis[millis.size() - 1 - i];
    }
    figures.lastOverFirst = first > 0 ? last / first : 0;
    std::sort(millis.begin(), millis.end());
    figures.p50 = millis[millis.size() / 2];
    // With 2,000 samples the median is sorted index 1,000 and this is index 1,980.
    figures.p99 = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
    return figures;
}

// The key names the 200-step window of benchFigures, so the two change together.
std::string benchJSON(const BenchFigures& f) {
    return "{\"tokens_per_second\": " + shortestText(f.tokensPerSecond) + ", \"p50_ms\": " + shortestText(f.p50) +
           ", \"p99_ms\": " + shortestText(f.p99) + ", \"last200_over_first200\": " + shortestText(f.lastOverFirst) +
           "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: ui-stream-bench\n  Times streaming a reply into the chat screen per token, offscreen; "
                     "takes no options.\n";
        return 0;
    }
    // Has to precede QApplication, which picks its platform plugin when constructed. The final 0
    // keeps a value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    CVTheme::apply(application, CVAppearance::light);
    constexpr int width = 900;
    constexpr int height = 700;
    constexpr int tokenCount = 2000;
    std::mt19937 random(65);
    const auto tokens = benchTokens(random, tokenCount);

    ScriptedChatModel model;
    Conversation& conversation = model.addConversation("Bench", ModelID{"kimi-k3"});
    for (int i = 0; i < 500; ++i) {
        Message message;
        message.id = Uuid::random();
        message.role = i % 2 == 0 ? Message::Role::user : Message::Role::assistant;
        std::string text;
        // The index wraps at 2,000, so the texts repeat every 50 messages.
        for (int w = 0; w < 40; ++w) text += tokens[static_cast<std::size_t>((i * 40 + w) % tokenCount)];
        message.text = text;
        conversation.messages.push_back(std::move(message));
    }
    // Message 499 would be the assistant's; as the user's, it leaves the streamed reply an open
    // turn to answer.
    conversation.messages.back().role = Message::Role::user;
    const Uuid id = conversation.id;
    ConversationView view(model, id);
    view.resize(width, height);
    view.show();
    // Pays for the first layout and paint before any timing.
    QApplication::processEvents();
    model.runningConversation = id;
    model.run.state = RunSnapshot::State::running();
    model.publish();
    // Handles the switch to the running state here, so the first token isn't charged for it.
    QApplication::processEvents();

    std::vector<double> ours;
    std::string text;
    for (int i = 0; i < tokenCount; ++i) {
        const auto start = BenchClock::now();
        text += tokens[static_cast<std::size_t>(i)];
        model.run.tokens.push_back(TokenEvent{i, i, tokens[static_cast<std::size_t>(i)], 0, false, std::nullopt});
        // Hands over the whole reply so far, so the timed step includes work that grows with its
        // length.
        model.run.generatedText = text;
        model.publish();
        QApplication::processEvents();
        ours.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
    }
    // Hidden so that its painting doesn't fall into the anchor's event passes.
    view.hide();

    QPlainTextEdit anchor;
    anchor.resize(width, height);
    anchor.show();
    QApplication::processEvents();
    std::vector<double> plain;
    for (int i = 0; i < tokenCount; ++i) {
        const auto start = BenchClock::now();
        anchor.moveCursor(QTextCursor::End);
        anchor.insertPlainText(QString::fromStdString(tokens[static_cast<std::size_t>(i)]));
        // Read after the insertion, which may have raised the maximum.
        anchor.verticalScrollBar()->setValue(anchor.verticalScrollBar()->maximum());
        QApplication::processEvents();
        plain.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
    }

    const BenchFigures oursFigures = benchFigures(ours);
    const BenchFigures anchorFigures = benchFigures(plain);
    const double ratio =
        anchorFigures.tokensPerSecond > 0 ? oursFigures.tokensPerSecond / anchorFigures.tokensPerSecond : 0;
    // The 500 is written out and must follow the transcript loop's bound.
    std::cout << "{\"transcript_messages\": 500, \"tokens\": " << tokenCount << ", \"width\": " << width
              << ", \"ours\": " << benchJSON(oursFigures)
              << ", \"anchor_plain_text_edit\": " << benchJSON(anchorFigures) << ", \"ratio\": " << shortestText(ratio)
              << "}\n";
    return 0;
}
