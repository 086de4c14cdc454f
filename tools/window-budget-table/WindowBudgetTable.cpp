// The window's budget table: for each generated family checkpoint given, the real window (offscreen,
// over a private home) runs one short turn at each budget from the least its dial admits up to
// twice the model, and at 6 GiB, and prints as JSON what the dial said a later token reads, the
// trace's pin-plan line, the instruments' bytes per decode token (dense and expert when the run
// splits them), the run's peak and decode rate, and whether dial and instruments agree within 2 %.
//
// window-budget-table [--prompt TEXT] DIR...
//   DIR: a generated chat checkpoint of any family (as scripts/run.sh --family generates it).
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/BoundedJSONParse.hpp"
#include "tools/support/HelpOption.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/budget/PlanFiguresModel.hpp"
#include "ui/budget/PlanFiguresPanel.hpp"
#include "ui/chat/ChatButtons.hpp"
#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ComposerArea.hpp"
#include "ui/chat/ComposerBar.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/chat/PendingTurnView.hpp"
#include "ui/instruments/RateReadouts.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/MacRootView.hpp"
#include "ui/testing/WindowHome.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t windowBudgetSixGiB = 6ull << 30;
// Within this share of the larger figure, the dial and the instruments agree.
constexpr double windowBudgetAgreement = 0.02;

// One budget's turn.
struct WindowBudgetRow {
    std::uint64_t budgetBytes = 0;
    // "Floor", "model x<k>" or "6 GiB".
    std::string budgetName;
    bool admitted = false;
    std::string refusal;
    std::string dialReadLabel;
    std::string dialReadText;
    // The plan's figure behind the dial's text; null when the plan made none.
    nlohmann::json dialReadBytes;
    std::int64_t dialPinnedLayers = 0;
    std::int64_t dialLayers = 0;
    // The trace start line's "pinPlan" object, null when the trace states none.
    nlohmann::json tracePinPlan;
    std::string instrumentsText;
    nlohmann::json instrumentsBytesPerToken;
    nlohmann::json denseBytesPerToken;
    nlohmann::json expertBytesPerToken;
    std::uint64_t peakBytes = 0;
    nlohmann::json tokensPerSecond;
    nlohmann::json dialAndInstrumentsAgree;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(WindowBudgetRow, budgetBytes, budgetName, admitted, refusal, dialReadLabel,
                                   dialReadText, dialReadBytes, dialPinnedLayers, dialLayers, tracePinPlan,
                                   instrumentsText, instrumentsBytesPerToken, denseBytesPerToken, expertBytesPerToken,
                                   peakBytes, tokensPerSecond, dialAndInstrumentsAgree)

struct WindowBudgetFamily {
    std::string folder;
    std::string model;
    std::uint64_t modelBytes = 0;
    std::string error;
    std::vector<WindowBudgetRow> rows;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(WindowBudgetFamily, folder, model, modelBytes, error, rows)

struct WindowBudgetTable {
    std::string cpu;
    std::string load;
    std::string prompt;
    std::vector<WindowBudgetFamily> families;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(WindowBudgetTable, cpu, load, prompt, families)

std::string windowBudgetFirstLine(const fs::path& path, const std::string& prefix) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (prefix.empty()) return line;
        if (line.rfind(prefix, 0) == 0) {
            const auto colon = line.find(':');
            std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "";
}

// The bytes of the checkpoint's artifact: its artifact folder when it has one, else the folder.
std::uint64_t windowBudgetModelBytes(const fs::path& folder) {
    const fs::path artifact = fs::is_directory(folder / "artifact") ? folder / "artifact" : folder;
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(artifact))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

template <typename Widget>
Widget* windowBudgetChild(QWidget& window) {
    for (QWidget* child : window.findChildren<QWidget*>())
        if (auto* found = dynamic_cast<Widget*>(child)) return found;
    return nullptr;
}

// The trace start line's pin-plan object of the chat's newest trace.
nlohmann::json windowBudgetTracePinPlan(const AppModel& model, const Uuid& id) {
    const auto record = model.lastRunRecordFile(id);
    if (!record) return nullptr;
    std::ifstream in(record->path);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"pinPlan\"") == std::string::npos) continue;
        try {
            const nlohmann::json parsed = parseBoundedJSON<nlohmann::json>(line);
            for (const auto& [key, value] : parsed.items()) {
                if (key == "pinPlan") return value;
                if (value.is_object() && value.contains("pinPlan")) return value["pinPlan"];
            }
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return nullptr;
}

class WindowBudgetSteps {
public:
    WindowBudgetSteps(CorvaneWindow& window, WindowBudgetFamily& family, ModelID model, std::string prompt)
        : window_(window), family_(family), model_(std::move(model)), prompt_(std::move(prompt)) {}

    void run() {
        if (!QTest::qWaitForWindowExposed(&window_)) return fail("the window was not shown");
        window_.resize(1120, 720);
        ConversationView* chat = windowtest::openChat(window_);
        if (chat == nullptr) return fail("no chat opened");
        const Uuid id = chat->conversationID();
        AppModel& model = *window_.services().model;
        window_.services().chat->setModel(model_, id);
        QApplication::processEvents();
        // A first turn at an ample budget lets the dial count the composer's tokens with the model's
        // own tokenizer and price the chat's next turn.
        model.updateConversationSettings(model.device().processMemoryBudgetBytes / 2, id);
        WindowBudgetRow warmUp;
        if (!turn(*chat, id, warmUp)) return fail("the first turn did not run: " + warmUp.refusal);

        const std::optional<BudgetPlan> priced = model.budgetPlan(*model.conversation(id));
        if (!priced) return fail("the chat has no plan");
        // The least admitted budget: the dial's Floor, else what the refusal asks for, a few times.
        std::uint64_t floor = priced->budgetBytesFor(BudgetPlan::Preset::floor);
        std::string floorName = "Floor";
        for (int attempt = 0; attempt < 4; ++attempt) {
            WindowBudgetRow row;
            row.budgetBytes = floor;
            row.budgetName = floorName;
            model.updateConversationSettings(floor, id);
            QApplication::processEvents();
            row.admitted = turn(*chat, id, row);
            // 0: admitted, or a refusal that names no budget.
            const std::uint64_t asked = row.admitted ? 0 : lastAsked_.value_or(0);
            family_.rows.push_back(std::move(row));
            if (asked <= floor) break;
            floor = asked;
            floorName = "least the refusal asks";
        }
        std::vector<std::pair<std::uint64_t, std::string>> budgets;
        for (const auto& [numerator, name] : {std::pair{1, "model x0.5"}, std::pair{2, "model x1"},
                                              std::pair{3, "model x1.5"}, std::pair{4, "model x2"}}) {
            const std::uint64_t budget = family_.modelBytes / 2 * static_cast<std::uint64_t>(numerator);
            if (budget > floor) budgets.emplace_back(budget, name);
        }
        budgets.emplace_back(windowBudgetSixGiB, "6 GiB");
        for (const auto& [budget, name] : budgets) {
            WindowBudgetRow row;
            row.budgetBytes = budget;
            row.budgetName = name;
            model.updateConversationSettings(budget, id);
            QApplication::processEvents();
            row.admitted = turn(*chat, id, row);
            family_.rows.push_back(std::move(row));
        }
    }

private:
    void fail(const std::string& reason) { family_.error = reason; }

    // The budget a refusal asks for: the largest of the composer's raise target, the plan's need and
    // the runner's "(<n> bytes)" need; none when the refusal names no figure.
    std::optional<std::uint64_t> askedBytes(const Uuid& id, const std::string& refusal) {
        AppModel& model = *window_.services().model;
        std::optional<std::uint64_t> asked = model.runPreparationBudgetTarget(id);
        const auto larger = [&asked](std::uint64_t bytes) { asked = std::max(asked.value_or(0), bytes); };
        // A budget the dial refuses is never sent: the plan says what it needs.
        if (const std::optional<Conversation> chat = model.conversation(id))
            if (const std::optional<BudgetPlan> plan = model.budgetPlan(*chat))
                if (const auto refused = plan->refusal()) larger(refused->neededBytes);
        const auto end = refusal.find(" bytes)");
        const auto start = end == std::string::npos ? std::string::npos : refusal.rfind('(', end);
        if (start != std::string::npos) {
            try {
                // The need at admission, and 4 MiB for what the window holds more by the next send.
                larger(std::stoull(refusal.substr(start + 1, end - start - 1)) + (4ull << 20));
            } catch (const std::exception&) {
                // A figure that does not read as a count asks for nothing.
            }
        }
        return asked;
    }

    // Types the prompt, reads the dial, sends, waits and reads the instruments, the trace and the
    // reply's figures into `row`; false when the turn did not run.
    bool turn(ConversationView& chat, const Uuid& id, WindowBudgetRow& row) {
        AppModel& model = *window_.services().model;
        lastAsked_.reset();
        auto* field = chat.findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
        if (field == nullptr) {
            row.refusal = "no composer";
            return false;
        }
        window_.activateWindow();
        field->setFocus();
        field->setPlainText(QString::fromStdString(prompt_));
        QApplication::processEvents();

        model.setConversationPanel(AppModel::ConversationPanel::chatSettings);
        QApplication::processEvents();
        std::optional<std::uint64_t> dialRead;
        if (auto* dial = windowBudgetChild<MemoryDialView>(window_)) {
            const BudgetPlan& plan = dial->plan();
            row.dialReadLabel = planReadLabel(plan).toStdString();
            for (const PlanFigureRow& figures : dial->figures()->rows())
                for (const PlanFigureCell& cell : figures.cells)
                    if (cell.label == planReadLabel(plan)) row.dialReadText = cell.value.toStdString();
            if (plan.plansBytesRead()) {
                dialRead = plan.bytesReadPerToken();
                row.dialReadBytes = *dialRead;
            }
            row.dialPinnedLayers = plan.pinnedLayerCount();
            row.dialLayers = plan.layerCount();
        }

        const std::size_t before = model.conversation(id)->messages.size();
        ChatButton* send = chat.composer()->bar()->sendButton();
        if (!send->isVisible() || !send->isEnabled()) {
            row.refusal = model.runPreparationError(id).value_or("the composer does not offer to send");
        } else {
            QTest::mouseClick(send, Qt::LeftButton);
        }
        const auto running = [&] { return chat.transcript()->pendingTurn() != nullptr; };
        if (!row.refusal.empty() || !QTest::qWaitFor(running, 60000)) {
            if (row.refusal.empty()) row.refusal = model.runPreparationError(id).value_or("the turn did not start");
            // Taken before the composer is cleared, which drops the refusal's raise target.
            lastAsked_ = askedBytes(id, row.refusal);
            field->setPlainText(QString());
            QApplication::processEvents();
            return false;
        }
        if (!QTest::qWaitFor([&] { return !running(); }, 600000) ||
            !QTest::qWaitFor([&] { return !model.run().snapshot().state.isLive(); }, 60000)) {
            row.refusal = "the turn did not end";
            return false;
        }
        QTest::qWait(50);
        const std::optional<Conversation> after = model.conversation(id);
        if (!after || after->messages.size() != before + 2) {
            // The runner refused the turn before it ran.
            row.refusal = model.runPreparationError(id).value_or("no reply was stored");
            lastAsked_ = askedBytes(id, row.refusal);
            field->setPlainText(QString());
            QApplication::processEvents();
            return false;
        }
        const Message& reply = after->messages.back();
        if (reply.namedError) row.refusal = *reply.namedError;
        if (reply.telemetry) {
            row.peakBytes = reply.telemetry->peakFootprintBytes;
            if (reply.telemetry->tokensPerSecond) row.tokensPerSecond = *reply.telemetry->tokensPerSecond;
        }

        model.setConversationPanel(AppModel::ConversationPanel::instruments);
        QApplication::processEvents();
        if (auto* readouts = windowBudgetChild<RateReadoutsView>(window_))
            row.instrumentsText = readouts->readouts().readouts[1].value;
        const RunSnapshot snapshot = model.runSnapshot(id);
        const std::int64_t decoded = snapshot.decodeTokensCompleted();
        std::optional<std::uint64_t> instruments;
        if (snapshot.telemetry && decoded > 0) {
            const auto n = static_cast<std::uint64_t>(decoded);
            const RunTelemetry& telemetry = *snapshot.telemetry;
            std::optional<ByteAccounting> decode;
            if (telemetry.completedTokenBytes && telemetry.prefillBytes)
                decode = telemetry.completedTokenBytes->delta(*telemetry.prefillBytes);
            if (telemetry.bytesPerToken)
                instruments = *telemetry.bytesPerToken;
            else if (decode)
                instruments = decode->totalBytesRead / n;
            if (decode && decode->deterministicBytesRead) row.denseBytesPerToken = *decode->deterministicBytesRead / n;
            if (decode && decode->expertBytesRead) row.expertBytesPerToken = *decode->expertBytesRead / n;
        }
        if (instruments) row.instrumentsBytesPerToken = *instruments;
        if (dialRead && instruments) {
            const double larger = static_cast<double>(std::max(*dialRead, *instruments));
            const double apart = std::fabs(static_cast<double>(*dialRead) - static_cast<double>(*instruments));
            row.dialAndInstrumentsAgree = larger == 0 || apart <= windowBudgetAgreement * larger;
        }
        row.tracePinPlan = windowBudgetTracePinPlan(model, id);
        return true;
    }

    CorvaneWindow& window_;
    WindowBudgetFamily& family_;
    ModelID model_;
    std::string prompt_;
    // What the last refused turn asked for.
    std::optional<std::uint64_t> lastAsked_;
};

WindowBudgetFamily windowBudgetFamily(const fs::path& folder, const std::string& prompt) {
    WindowBudgetFamily family;
    family.folder = folder.string();
    const windowtest::WindowTestHome home("corvane-budget-table-");
    std::optional<ModelID> model;
    try {
        family.modelBytes = windowBudgetModelBytes(folder);
        const SampleModelRecord record = windowtest::copyFamilySample(folder, home.sample);
        model = record.model;
        family.model = record.model.rawValue;
    } catch (const std::exception& error) {
        family.error = error.what();
        return family;
    }
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const windowtest::WindowTestQuitAfter quit;
        WindowBudgetSteps(window, family, *model, prompt).run();
    });
    if (status != 0 && family.error.empty()) family.error = "the window ended with status " + std::to_string(status);
    return family;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    if (asksForHelp(argc, argv)) {
        std::cout << "usage: window-budget-table [--prompt TEXT] DIR...\n  Drives the window offscreen over each "
                     "generated checkpoint DIR (any family) at budgets from\n  the dial's Floor to twice the model "
                     "and at 6 GiB, one short turn each, and prints the table as JSON.\n";
        return 0;
    }
    WindowBudgetTable table;
    table.prompt = "Hello there";
    std::vector<std::string> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--prompt" && i + 1 < argc) {
            table.prompt = argv[++i];
        } else {
            folders.push_back(argument);
        }
    }
    if (folders.empty()) {
        std::cerr << "usage: window-budget-table [--prompt TEXT] DIR...\n";
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    table.cpu = windowBudgetFirstLine("/proc/cpuinfo", "model name");
    table.load = windowBudgetFirstLine("/proc/loadavg", "");
    bool failed = false;
    for (const std::string& folder : folders) {
        table.families.push_back(windowBudgetFamily(folder, table.prompt));
        failed = failed || !table.families.back().error.empty();
    }
    std::cout << nlohmann::json(table).dump(2) << "\n";
    return failed ? 1 : 0;
}
