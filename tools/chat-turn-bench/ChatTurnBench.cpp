// From send to run start: what the state object spends on a sent prompt in a chat of N messages
// (the turn prepared with a scripted runtime and the K3 product vocabulary, the chat written, the
// trace opened, the run controller started), printed as JSON beside the anchor: the same tokenizer
// encoding the same chat, plus a raw write + fsync + rename + fsync of the chat's document.
//
//   chat-turn-bench [--runs R]
//   Chats of 10, 100 and 1,000 messages; each figure is the median of R sends (default 15).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/testing/ChatTurnHarness.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "run-control/controller/PromptTurns.hpp"
#include "run-control/testing/K3ProductArtifact.hpp"
#include "tokenizers/k3/K3ChatTemplate.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;

// The K3 product vocabulary behind the chat template, as the K3 runtime encodes a chat.
class BenchK3Tokenizer final : public PromptTokenizing {
public:
    // The vocabulary is built once here. The same instance is shared by all the cases and by the
    // anchor, so its construction stays outside each timed span.
    BenchK3Tokenizer() : vocabulary_(runtimetesting::k3ProductRankFileText()) {}
    // Each turn whose role isn't user goes to the template as an assistant turn, and the order of
    // the turns is kept.
    std::vector<std::int64_t> encode(const std::vector<PromptTurn>& turns) const override {
        K3NoThinkingChatPrompt prompt;
        for (const PromptTurn& turn : turns)
            prompt.messages.emplace_back(turn.role == Message::Role::user ? K3ChatRole::user : K3ChatRole::assistant,
                                         turn.text);
        prompt.addAssistantGenerationPrefix = true;
        return prompt.encode(vocabulary_);
    }
    std::string decode(const std::vector<std::int64_t>& ids) const override { return vocabulary_.decode(ids); }
    std::string provenance() const override { return "K3 product vocabulary"; }
    bool appliesChatTemplate() const override { return true; }

private:
    TikTokenVocabulary vocabulary_;
};

// Builds the starting chat, alternating roles from a user message at index 0. The counts used here
// are even, so the history ends on an assistant message and the sent prompt follows as the next
// user turn. Apart from the random ids, two calls with one count give the same messages.
std::vector<Message> benchMessages(int count) {
    std::vector<Message> messages;
    for (int i = 0; i < count; ++i) {
        Message m;
        m.id = Uuid::random();
        m.role = i % 2 == 0 ? Message::Role::user : Message::Role::assistant;
        m.text = "Message " + std::to_string(i) + ": the cat sat on the mat and looked at the bird outside.";
        // Timestamps rise by one second per message, so the list order is also the time order.
        m.createdAt = SystemTime(std::chrono::seconds(1'900'000'000 + i));
        messages.push_back(std::move(m));
    }
    return messages;
}

// Does the bare file work of a durable replace: fill a temporary file, flush it, rename it over
// the target, then sync the folder. The temporary file sits in the same folder because rename
// can't cross file systems.
void benchRawWrite(const std::string& folder, const std::string& bytes) {
    const std::string temporary = folder + "/.anchor.tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::runtime_error("cannot create " + temporary);
    // A short write counts as a failure, since the result must equal the full size. The flush has
    // to come before the rename, or a crash could leave the final name pointing at incomplete
    // data.
    if (::write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(descriptor) != 0 || ::close(descriptor) != 0)
        throw std::runtime_error("anchor write failed");
    if (::rename(temporary.c_str(), (folder + "/anchor.json").c_str()) != 0) throw std::runtime_error("anchor rename");
    syncFolder(folder);
}

constexpr const char* usageText = "usage: chat-turn-bench [--runs R]\n";

// Exits with 2 for bad arguments, while a bench that fails later returns 1. Because it never
// returns, it can also serve as the error callback of the number parser.
[[noreturn]] void benchUsage(const std::string& problem) {
    std::cerr << "chat-turn-bench: " << problem << "\n" << usageText;
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    int runs = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option != "--runs" || i + 1 >= argc) benchUsage("unknown option " + option);
        runs = static_cast<int>(
            tools::parsePositive(argv[++i], "--runs", [](const std::string& text) { benchUsage(text); }));
    }
    try {
        auto tokenizer = std::make_shared<BenchK3Tokenizer>();
        nlohmann::json cases = nlohmann::json::array();
        for (const int count : {10, 100, 1000}) {
            // A new harness for each size keeps the chats of one case out of the next.
            testing::ChatTurnHarness h;
            h.preparedTokenizer = tokenizer;
            const Uuid id = h.addChat();
            const std::vector<Message> history = benchMessages(count);
            const std::string anchorFolder = h.harness.dataRoot.path() + "/anchor";
            std::filesystem::create_directories(anchorFolder);
            std::vector<double> ours, anchor;
            for (int run = 0; run < runs; ++run) {
                // Puts the chat back to its starting length before each send. Without this every
                // run would add messages, and the later runs would time a longer chat. It happens
                // before the clock starts.
                h.model->updateConversation(id, [&](Conversation& c) { c.messages = history; });
                const auto start = Clock::now();
                h.model->sendPrompt("and then what happened to the bird?", id);
                // The time is taken as soon as sendPrompt returns, so the check below and the
                // ending of the run aren't counted.
                ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                if (!h.model->isTurnRunning(id)) throw std::runtime_error("the send did not start a run");
                // Ends the started run with a cancel event and pumps until nothing is pending, so
                // the next reset and send don't meet a turn that is still running.
                h.yield(RunEvent{RunEvent::Cancelled{RunSummary{}}});
                if (!h.pumpUntilIdle()) throw std::runtime_error("the run did not end");

                // The anchor: the chat as sent, encoded and written.
                const Conversation sent = *h.model->conversation(id);
                Conversation withPrompt = sent;
                // The last message of the chat is dropped before the anchor clock starts, so the
                // encoding and the write both work on the same shorter copy and the copying isn't
                // timed.
                withPrompt.messages.pop_back();
                const auto anchorStart = Clock::now();
                const ConversationPrompt prompt = makePrompt(withPrompt, std::nullopt, *tokenizer);
                benchRawWrite(anchorFolder, conversationDocumentText(withPrompt));
                anchor.push_back(std::chrono::duration<double>(Clock::now() - anchorStart).count());
                if (prompt.tokenIDs.empty()) throw std::runtime_error("empty prompt");
            }
            const double oursMedian = tools::median(ours), anchorMedian = tools::median(anchor);
            // The ratio divides the two medians: 0.013 s against 0.010 s gives 1.3. The target in
            // the report is only printed beside it and doesn't change the exit status.
            cases.push_back({{"messages", count},
                             {"oursSeconds", oursMedian},
                             {"anchorSeconds", anchorMedian},
                             {"oursOverAnchor", oursMedian / anchorMedian}});
        }
        nlohmann::json report{{"bench", "chat-turn-bench"},
                              {"cpu", tools::cpuName()},
                              {"runs", runs},
                              {"targetOursOverAnchor", 1.3},
                              {"cases", cases}};
        std::printf("%s\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "chat-turn-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
