// corvane-chat: the terminal chat with a model whose weights stream from disk under a stated
// memory budget. The "model_type" of the folder's "config.json" picks the family: "kimi_k3" runs
// on K3's engines, "deepseek_v4" on the DeepSeek V4 decode runner, "qwen4_moe" on the Qwen4 decode
// runner, "deepseek_v41" (the configuration a V4.1 artifact's index.json names) on the DeepSeek
// V4.1 decode runner; any other family, or a family's tokenizer missing, is refused with status 1.
// Every reply re-sends the whole conversation (user turns and earlier replies, rendered by the
// family's no-thinking chat template with the assistant generation prefix) as ids, prints each
// token's text as it arrives, cuts the reply at the family's end (K3: the end-of-sequence,
// end-of-message or close control; V4: end-of-sentence), and prints the run's figures.
//
//   corvane-chat --model DIR --budget SIZE [--prompt TEXT]... [--tokenizer FILE]
//                [--max-new-tokens N] [--queue-depth N] [--anchor-seconds S] [--json FILE] [--verbose]
//                [--translation-cache DIR] [--logits-dump PREFIX]
//
// K3: a model folder holding a published K3 artifact (itself, or in "artifact" or
// "artifact-coded") is run by the K3 decode runner; a plain checkpoint folder is first translated
// into the published artifact of the same model, once: kept in the translation cache
// (--translation-cache, else "$XDG_CACHE_HOME/corvane/k3-translated", $HOME/.cache when that is
// unset), reused while the checkpoint's files are as it recorded them and translated again when
// they changed, then run by the K3 decode runner as a published artifact is.
// The artifact's files are pinned when the runner's chat begins and every turn opens them only
// below the folder, regular files only, each compared with its pinned identity: a file replaced,
// truncated, deleted, linked or made unreadable since is refused by name before it is read; a file
// a turn holds open is checked against its pin again at its first read of every token's pass, so
// one changed mid-turn ends the turn there, naming it, with the figures of what the turn did.
// DeepSeek V4: the published artifact (the folder itself when it holds "index.json", else its
// "artifact" folder) is first verified as it stands, every file's size and SHA-256 (a local check,
// not against the hub), and then run by the V4 decode runner with uncached reads, at the dial scale
// above 2,000,000,000 bytes (as the application runs it: the memory dial pins what the budget buys)
// and at the stated scale at or below it; the artifact's "config.json" and "tokenizer.json" (or --tokenizer) give the vocabulary
// and the end-of-sentence.
// DeepSeek V4.1: the artifact folder is verified as it stands, every file's size and SHA-256 (a local
// check, not against the hub), and run by the V4.1 decode runner at the stated scale with uncached
// reads; a folder written by v41-tiny-generate ("generator.json" beside the units) is admitted as
// its own release with its own Engram hash constants, said in one line. The conversation keeps one
// session-state file in a private folder (owner-only, removed when the chat ends): each turn
// restores the state from it and writes it back when the run lets go, the first prompt is the first
// block and each later user turn one block; a reply's generated ids stand in for its text when the
// conversation is rendered again, so a turn continues the state and feeds only its new ids. The
// figures add the session path (first turn, continued with the positions reused, replayed and why)
// and the session file, with why it was not written when this turn's state was not saved.
// Qwen4: the model folder is a Qwen4 container ("manifest.json" beside "config.json"), verified as it
// stands, every file's size and SHA-256, and admitted under the local publication name
// "corvane-local/qwen4-container" by its own digests (source, configuration and rank file as its
// manifest states them); its rank file is read through that verification (--tokenizer may name only
// that file); no real Qwen4 container runs here. Each turn carries the chat context
// (history keys, continuation ids), so a turn whose history matches the held state feeds only the
// new user turn. The runner reads around the page cache (its "read path: " line names the routes
// taken); its runs send no pass summaries, so the figures carry no I/O-wait share.
// With no --prompt, turns are read line by line from standard input (with a prompt on a terminal).
// Ctrl-C cancels the running reply through its session and prints the cancelled summary; during the
// start-up storage measurement it cancels that (and, with scripted turns, the chat); during the V4
// folder's verification it ends the chat. SIGTERM or SIGHUP stops a chat as Ctrl-C stops a scripted
// one, interactive or not: the running reply is cancelled, its figures printed and the conversation
// written, the temporary folders removed, and the chat ends (a second such signal ends it at once).
// The temporary folders (K3's translated manifests, V4.1's session folder) are locked while their
// chat lives; a chat killed outright leaves them with their lock free, and the next chat removes them.
// --json FILE writes every finished turn (prompt ids, every generated id, the reply's ids cut at its
// end, and the figures) after each turn.
// --logits-dump PREFIX writes every turn's per-pass last-position logits (float32, little-endian,
// pass after pass: pass 0 ends the turn's prefill, pass k follows its k-th generated id) to
// PREFIX.turnN.f32, for every family's decode runner.
// A K3 turn is refused before any weight is read when its working reserve and the run's floor pass
// the budget; a run whose peak still passes it is reported as budgetExceeded.
// Exit status: 0; 1 when a run fails, is refused or ends over its budget, or a turn's conversation or
// logits could not be written; 2 for bad usage; 130 when a scripted reply, the start-up measurement
// or the verification was cancelled; 128 + the signal (143 for SIGTERM, 129 for SIGHUP) after a stop
// signal. A save that fails says which file and why, on standard error (and V4.1's session file in
// the figures).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chat/ChatDialogue.hpp"
#include "chat/ChatFigures.hpp"
#include "chat/ChatModelFamily.hpp"
#include "chat/ChatModelPath.hpp"
#include "chat/FolderDocuments.hpp"
#include "chat/LocalFolderVerification.hpp"
#include "chat/PriceFirstChatEngine.hpp"
#include "chat/PublishedArtifactFolder.hpp"
#include "chat/ReplyCut.hpp"
#include "chat/StorageAnchorProbe.hpp"
#include "deepseek-v4/chat/V4ChatDialogue.hpp"
#include "deepseek-v4/chat/V4ChatModel.hpp"
#include "deepseek-v4/chat/V4RunnerChatEngine.hpp"
#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "deepseek-v41/chat/V41ChatModel.hpp"
#include "deepseek-v41/chat/V41GeneratedRelease.hpp"
#include "deepseek-v41/chat/V41RunnerChatEngine.hpp"
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "kimi-k3/admission/K3ScratchFolder.hpp"
#include "kimi-k3/chat/K3ChatDialogue.hpp"
#include "kimi-k3/chat/RunnerChatEngine.hpp"
#include "kimi-k3/generator/K3CheckpointTranslation.hpp"
#include "kimi-k3/runner/K3TurnPlanner.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/LockedScratchFolder.hpp"
#include "qwen4/terminal-chat/Qwen4ChatDialogue.hpp"
#include "qwen4/terminal-chat/Qwen4ContainerDocuments.hpp"
#include "qwen4/terminal-chat/Qwen4RunnerChatEngine.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/core/ByteSize.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/PositiveInteger.hpp"

namespace {

using namespace corvane;

// The smallest budget the chat states for its runs.
constexpr std::uint64_t statedMinimumBudgetBytes = 64ull << 20;

// Ctrl-C since the current step began (cleared at each turn and measurement).
volatile std::sig_atomic_t interrupted = 0;
// The stop signal (SIGTERM or SIGHUP) that ends the chat; never cleared.
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onInterrupt(int) { interrupted = 1; }

// A first stop signal ends the chat as Ctrl-C ends a scripted one; a second ends it at once.
extern "C" void onStop(int number) {
    if (stopSignal != 0) {
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
    stopSignal = number;
}

// Whether the running step is asked to stop: Ctrl-C, or a stop signal.
bool cancelAsked() { return interrupted != 0 || stopSignal != 0; }

struct Options {
    std::string model;
    std::string tokenizer;
    std::uint64_t budgetBytes = 0;
    bool budgetGiven = false;
    std::vector<std::string> prompts;
    std::int64_t maximumNewTokens = 32;
    std::int64_t queueDepth = 3;
    // Whether --queue-depth was given; K3 measures its depth otherwise.
    bool queueDepthStated = false;
    double anchorSeconds = 3.0;
    std::string jsonPath;
    bool verbose = false;
    // Where plain K3 checkpoints are translated to; empty: translationCacheFolder's default.
    std::string translationCache;
    std::string logitsDump;
    // Whether the turn's figures repeat the run's "plan: " line (the memory plan, and whether the
    // turn continued a held state); Qwen4's runs state both there.
    bool planLineInFigures = false;
};

// Every pass's last-position logits of the current turn, filled on the decode thread.
class LogitsRecorder {
public:
    // The observer a runner calls with each pass's logits; none when no dump was asked for.
    static std::function<void(std::int64_t, const std::vector<float>&)> observerFor(const Options& options,
                                                                                    LogitsRecorder& recorder) {
        if (options.logitsDump.empty()) return {};
        return [&recorder](std::int64_t pass, const std::vector<float>& values) { recorder.record(pass, values); };
    }

    void record(std::int64_t pass, const std::vector<float>& logits) {
        std::lock_guard guard(lock_);
        if (pass == 0) values_.clear();
        values_.insert(values_.end(), logits.begin(), logits.end());
    }
    // Writes the passes' logits as consecutive little-endian float32 values, pass after pass.
    void write(const std::string& path) {
        std::lock_guard guard(lock_);
        std::string bytes(values_.size() * sizeof(float), '\0');
        for (std::size_t i = 0; i < values_.size(); ++i) {
            const auto bits = std::bit_cast<std::uint32_t>(values_[i]);
            for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
        }
        writeFileAtomically(path, bytes);
        values_.clear();
    }

private:
    std::mutex lock_;
    std::vector<float> values_;
};

// The user's working folder for the chats' temporary folders ("corvane-chat-<uid>" in the
// temporary folder, owner-only): K3's runs make their own locked "k3-translated-<UUID>" folder in it
// and V4.1's chat its locked "v41-session-<UUID>" folder, each removed when its owner ends.
std::filesystem::path chatWorkingFolderPath() {
    return std::filesystem::temp_directory_path() / ("corvane-chat-" + std::to_string(::getuid()));
}

// Whether `path` is a directory of this user's (not a link, not another user's folder).
bool isOwnFolder(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid();
}

// Removes the temporary folders of every family that chats now gone (crashed or killed) left in the
// working folder, when there is one: never a folder whose owner still holds its lock.
void removeAbandonedChatFolders() {
    const std::filesystem::path path = chatWorkingFolderPath();
    if (!isOwnFolder(path)) return;
    removeAbandonedK3ScratchFolders(path);
    removeAbandonedScratchFolders(path, {V41RunnerChatEngine::sessionFolderPrefix});
}

// The working folder, made when missing. Throws when it exists but is not a directory of this
// user's.
std::filesystem::path chatWorkingFolder() {
    std::filesystem::path path = chatWorkingFolderPath();
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make the working folder " + path.string() + ": " + std::strerror(errno));
    }
    if (!isOwnFolder(path)) {
        throw std::runtime_error("the working folder " + path.string() + " is not a directory of this user's");
    }
    return path;
}

// Where plain K3 checkpoints are translated to: --translation-cache, else
// "$XDG_CACHE_HOME/corvane/k3-translated" ($HOME/.cache when XDG_CACHE_HOME is unset or not
// absolute; the temporary folder when neither names a folder).
std::string translationCacheFolder(const Options& options) {
    if (!options.translationCache.empty()) return options.translationCache;
    std::filesystem::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::filesystem::path(home) / ".cache";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return (base / "corvane" / "k3-translated").string();
}

void printUsage(std::ostream& out) {
    out << "usage: corvane-chat --model DIR --budget SIZE [--prompt TEXT]... [--tokenizer FILE]\n"
        << "       [--max-new-tokens N] [--queue-depth N] [--anchor-seconds S] [--json FILE] [--verbose]\n"
        << "       [--translation-cache DIR] [--logits-dump PREFIX]\n"
        << "Qwen4 containers are read around the page cache (the run's read path line says how) and\n"
        << "report no I/O-wait share.\n";
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "corvane-chat: " << problem << "\n";
    printUsage(std::cerr);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(option + " needs a value");
            return argv[++i];
        };
        if (option == "--model") {
            options.model = value();
        } else if (option == "--tokenizer") {
            options.tokenizer = value();
        } else if (option == "--budget") {
            const std::string text = value();
            try {
                options.budgetBytes = ByteSize::parse(text);
            } catch (const std::exception& error) {
                usage("--budget: " + std::string(error.what()));
            }
            options.budgetGiven = true;
        } else if (option == "--prompt") {
            options.prompts.push_back(value());
        } else if (option == "--max-new-tokens") {
            options.maximumNewTokens = tools::parsePositive(value(), "--max-new-tokens", usage);
        } else if (option == "--queue-depth") {
            options.queueDepth = tools::parsePositive(value(), "--queue-depth", usage);
            options.queueDepthStated = true;
        } else if (option == "--anchor-seconds") {
            const std::string text = value();
            try {
                std::size_t used = 0;
                options.anchorSeconds = std::stod(text, &used);
                if (used != text.size() || !(options.anchorSeconds >= 0) || options.anchorSeconds > 600) throw 0;
            } catch (...) {
                usage("--anchor-seconds must be a number of seconds from 0 to 600, not '" + text + "'");
            }
        } else if (option == "--json") {
            options.jsonPath = value();
        } else if (option == "--verbose") {
            options.verbose = true;
        } else if (option == "--translation-cache") {
            options.translationCache = value();
        } else if (option == "--logits-dump") {
            options.logitsDump = value();
        } else {
            usage("unknown option '" + option + "'");
        }
    }
    if (options.model.empty()) usage("--model DIR is required");
    if (!options.budgetGiven) usage("--budget SIZE is required");
    return options;
}

void logLine(const Options& options, const std::string& line) {
    if (options.verbose) std::cerr << "[chat] " << line << "\n";
}

// Asks the running session to stop once Ctrl-C was pressed, from beside the event loop.
class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void()> cancel)
        : thread_([this, cancel = std::move(cancel)] {
              while (!done_.load()) {
                  if (cancelAsked()) {
                      cancel();
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~InterruptWatch() {
        done_.store(true);
        thread_.join();
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct TurnResult {
    enum class End { finished, cancelled, failed } end = End::failed;
    std::vector<std::int64_t> generatedIDs;  // every id the run chose
    std::vector<std::int64_t> replyIDs;      // cut at the reply's end
    std::optional<ChatFigures> figures;
    std::vector<std::string> familyLines;  // printed after the figures
};

// A family's own figure lines of a turn, from its events (the V4.1 session path and file).
using TurnLines = std::function<std::vector<std::string>(const std::vector<RunEvent>&)>;

// The storage anchor the figures compare with, measured once, when a run first needs it.
using AnchorOnce = std::function<std::optional<StorageReadAnchor>()>;

TurnResult runTurn(const Options& options, ChatEngine& engine, const ChatDialogue& dialogue,
                   const std::vector<std::int64_t>& promptIDs, const AnchorOnce& anchor, const TurnLines& turnLines) {
    TurnResult result;
    RunSession session = engine.start(promptIDs, options.maximumNewTokens);
    InterruptWatch watch(session.cancel);
    // What the figures and the family's lines read of the run's events. A run sends a phase and a
    // telemetry event at every pass (thousands in a long prompt's prefill) and the figures read only
    // the newest telemetry, so the phases are printed and dropped and one telemetry is kept: the
    // record stays a few events long whatever the prompt's length, and the chat process holds no
    // growing list beside the run its budget prices.
    std::vector<RunEvent> recorded;
    std::optional<std::size_t> keptTelemetry;
    const std::unique_ptr<ChatReplyText> text = dialogue.replyText();
    std::vector<std::int64_t> allIDs;
    std::vector<std::string> planLines;
    std::string lastPhase;
    bool cut = false;
    const auto endReplyText = [&] {
        if (!cut) std::cout << text->finish();
        cut = true;
        std::cout << "\n" << std::flush;
    };
    try {
        while (auto event = session.events.next()) {
            if (const auto* token = event->as<RunEvent::Token>()) {
                allIDs.push_back(token->token.tokenID);
                if (!cut) {
                    if (dialogue.isReplyStop(token->token.tokenID)) {
                        std::cout << text->finish();
                        cut = true;
                        logLine(options, "reply ended by id " + std::to_string(token->token.tokenID));
                    } else {
                        std::cout << text->push(token->token.tokenID) << std::flush;
                    }
                }
            } else if (const auto* log = event->as<RunEvent::Log>()) {
                logLine(options, log->line);
                if (options.planLineInFigures && log->line.starts_with("plan: ")) planLines.push_back(log->line);
            } else if (const auto* phase = event->as<RunEvent::Phase>()) {
                // A phase is printed as it starts, and also the first time it is seen, for a run that
                // reports a phase only once its first pass is done.
                if (phase->phase.fraction.value_or(0) == 0 || phase->phase.name != lastPhase)
                    logLine(options, "phase " + phase->phase.name);
                lastPhase = phase->phase.name;
                continue;
            } else if (event->as<RunEvent::Telemetry>()) {
                if (keptTelemetry) {
                    recorded[*keptTelemetry] = std::move(*event);
                    continue;
                }
                keptTelemetry = recorded.size();
            } else if (const auto* finished = event->as<RunEvent::Finished>()) {
                endReplyText();
                result.end = TurnResult::End::finished;
                logLine(options, finished->summary.headline);
            } else if (const auto* cancelled = event->as<RunEvent::Cancelled>()) {
                endReplyText();
                result.end = TurnResult::End::cancelled;
                std::cout << "[cancelled] " << cancelled->summary.headline << "\n";
            }
            recorded.push_back(std::move(*event));
        }
    } catch (const std::exception& error) {
        endReplyText();
        // What a turn that had begun its reply did before it failed ("incomplete"), without a storage
        // measurement for it; a turn refused before its first token has no figures.
        if (!allIDs.empty()) {
            for (const std::string& line : chatFigureLines(
                     computeChatFigures(recorded, std::nullopt, engine.readPath(), dialogue.runReading()))) {
                std::cout << "  -- " << line << "\n";
            }
            std::cout << std::flush;
        }
        std::cerr << "corvane-chat: " << error.what() << "\n";
        result.end = TurnResult::End::failed;
        return result;
    }
    if (result.end == TurnResult::End::failed) {
        endReplyText();
        std::cerr << "corvane-chat: the run ended without a summary\n";
        return result;
    }
    result.replyIDs = idsBeforeFirstStop(allIDs, [&dialogue](std::int64_t id) { return dialogue.isReplyStop(id); });
    result.generatedIDs = std::move(allIDs);
    // The storage measurement runs after the run (at the first turn), so its memory is counted in
    // the turn's peak here.
    const auto markBeforeAnchor = processPeakMarkNow();
    const std::optional<StorageReadAnchor> measuredAnchor = anchor();
    result.figures = computeChatFigures(recorded, measuredAnchor, engine.readPath(), dialogue.runReading());
    coverStorageMeasurement(*result.figures, markBeforeAnchor, processPeakMarkNow());
    for (const std::string& line : chatFigureLines(*result.figures)) std::cout << "  -- " << line << "\n";
    for (const std::string& line : planLines) std::cout << "  -- " << line << "\n";
    if (turnLines) result.familyLines = turnLines(recorded);
    for (const std::string& line : result.familyLines) std::cout << "  -- " << line << "\n";
    std::cout << std::flush;
    for (const std::string& save : result.figures->failedSaves)
        std::cerr << "corvane-chat: not saved: " << save << "\n";
    if (const std::string exceeded = budgetExceededText(*result.figures); !exceeded.empty()) {
        std::cerr << "corvane-chat: " << exceeded << "\n";
    }
    return result;
}

std::optional<std::string> nextPrompt(const Options& options, std::size_t turn, bool interactive) {
    if (!options.prompts.empty()) {
        if (turn < options.prompts.size()) return options.prompts[turn];
        return std::nullopt;
    }
    if (interactive) std::cout << "you> " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line) || cancelAsked()) {
        if (interactive) std::cout << "\n" << std::flush;
        return std::nullopt;
    }
    return line;
}

// What a chat runs its turns with: the family's side of the conversation and the engine.
struct ChatSetup {
    std::unique_ptr<ChatDialogue> dialogue;
    std::unique_ptr<ChatEngine> engine;
    TurnLines turnLines;
};

// Each K3 turn planned for the budget as the window plans it, the plan's line shown before the turn;
// priced with the holdings the turn's runner admits it with.
std::function<std::optional<PinPlan>(std::int64_t, std::int64_t)> k3TurnPlans(
    const Options& options, const std::string& artifactRoot, std::shared_ptr<PricedProcessHoldings> holdings) {
    ArtifactReference reference;
    reference.root = artifactRoot;
    auto planner =
        std::make_shared<K3TurnPlanner>(reference, chatWorkingFolder(), options.budgetBytes, std::move(holdings));
    return [planner](std::int64_t promptTokens, std::int64_t maximumNewTokens) {
        const K3TurnPrice price = planner->price(promptTokens, maximumNewTokens);
        std::optional<PinPlan> plan = planner->plan(price, maximumNewTokens);
        std::cout << "  -- " << K3TurnPlanner::line(plan, price) << "\n" << std::flush;
        return plan;
    };
}

// The artifact of the plain checkpoint folder `options.model` in the translation cache, made or
// checked in a child process, so that the model the translation holds in memory never counts in
// what this process is priced as holding. Throws naming the translation's error (which the child
// prints) when it failed.
std::string translatedCheckpoint(const Options& options) {
    const std::string cache = translationCacheFolder(options);
    std::cout << std::flush;
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("cannot start the checkpoint's translation: " + std::string(std::strerror(errno)));
    if (child == 0) {
        try {
            const K3TranslatedArtifact translated = K3CheckpointTranslation::ensure(options.model, cache);
            logLine(options, std::string(translated.translated ? "translated" : "reused the translation of") +
                                 " the checkpoint " + options.model + " into " + translated.root);
            std::cerr << std::flush;
            ::_exit(0);
        } catch (const std::exception& error) {
            std::cerr << "corvane-chat: " << error.what() << "\n" << std::flush;
            ::_exit(1);
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the checkpoint " + options.model + " could not be translated into " + cache);
    return K3CheckpointTranslation::artifactFolder(options.model, cache);
}

// The chat's basics every family's engine takes: the stated budget, uncached reads, the logits
// recorder's observer and what the process is priced as holding.
void giveChatBasics(RunnerChatBasics& engine, const Options& options, LogitsRecorder& logits,
                    const std::shared_ptr<PricedProcessHoldings>& holdings) {
    engine.budgetBytes = options.budgetBytes;
    engine.uncachedReads = true;
    engine.logitsObserver = LogitsRecorder::observerFor(options, logits);
    engine.holdings = holdings;
}

// The basics, and what a DeepSeek family's engine takes besides: the artifact's folder (its
// authority comes with the verification), the stated minimum, the reply's limit and the queue depth.
void giveDeepSeekChatOptions(RunnerChatOptions& engine, const std::string& artifactRoot, const Options& options,
                             LogitsRecorder& logits, const std::shared_ptr<PricedProcessHoldings>& holdings) {
    giveChatBasics(engine, options, logits, holdings);
    engine.artifactRoot = artifactRoot;
    engine.minimumBudgetBytes = statedMinimumBudgetBytes;
    engine.maximumNewTokens = options.maximumNewTokens;
    engine.queueDepth = options.queueDepth;
}

// A verification of the folder the documents were read from, said in one line, with the documents
// read shown to be the verified ones.
LocalFolderVerification announcedVerification(LocalFolderVerification verified, FolderDocuments& folder) {
    std::cout << "corvane-chat: " << verified.line() << "\n" << std::flush;
    folder.requireVerified(*verified.authority);
    return verified;
}

// The K3 side: the tiktoken vocabulary, and the decode runner over a published artifact, or over the
// translation of a plain checkpoint folder. Throws what the engine, the translation and the files throw.
ChatSetup setUpK3Chat(const Options& options, const ChatModelPick& pick, LogitsRecorder& logits,
                      const std::shared_ptr<PricedProcessHoldings>& holdings) {
    requireUtf8ModelPath(options.model);
    auto dialogue = std::make_unique<K3ChatDialogue>(TikTokenVocabulary::fromFile(pick.tokenizerPath));
    if (!dialogue->vocabulary().isSplitterAvailable()) {
        throw std::runtime_error("the tokenizer's split pattern did not compile on this platform");
    }
    // A plain checkpoint is translated once into the artifact the runner reads, kept in the cache.
    // The published artifact is the model folder itself when it holds one ("global/" beside the
    // layer folders), else its "artifact" folder, else its "artifact-coded" folder.
    std::optional<std::string> artifact =
        publishedArtifactFolder(options.model, "global", ArtifactMarkerKind::folder, {"artifact", "artifact-coded"});
    if (!artifact) {
        // A budget below the minimum is refused before the checkpoint is read, as the runner refuses it.
        if (options.budgetBytes < statedMinimumBudgetBytes) {
            throw RunError(
                RunError::BudgetBelowMinimum{options.budgetBytes, statedMinimumBudgetBytes, ModelID::kimiK3});
        }
        artifact = translatedCheckpoint(options);
    }
    RunnerChatEngineOptions engineOptions;
    engineOptions.artifactRoot = *artifact;
    engineOptions.workingDirectory = chatWorkingFolder().string();
    giveChatBasics(engineOptions, options, logits, holdings);
    engineOptions.minimumBudgetBytes = statedMinimumBudgetBytes;
    engineOptions.maximumNewTokens = options.maximumNewTokens;
    if (options.queueDepthStated) engineOptions.queueDepth = options.queueDepth;
    engineOptions.planTurn = k3TurnPlans(options, *artifact, engineOptions.holdings);
    auto engine = std::make_unique<RunnerChatEngine>(engineOptions);
    return {std::move(dialogue), std::move(engine), {}};
}

// The price of a turn from a folder's documents, when they can give one: a document that cannot be
// read or priced leaves the turn to the verification and the runner, whose errors then name it.
// The price's own refusal (a RunError) passes through.
template <typename Refuse>
void refuseByDocumentPrice(const Options& options, Refuse&& refuse) {
    try {
        refuse();
    } catch (const RunError&) {
        throw;
    } catch (const std::exception& error) {
        logLine(options, "the documents give no price before the verification: " + std::string(error.what()));
    }
}

// The DeepSeek V4 side: the published artifact's configuration and tokenizer read before it is
// verified and checked against each other; each turn priced from the artifact's documents as the
// runner prices it, until one is admitted; then the artifact verified as it stands (said in one
// line), the documents read shown to be the verified ones, and the V4 decode runner at the dial
// scale above its threshold, else the stated scale; the memory dial's lines follow each turn's
// figures. Throws what the documents throw; the verification's errors (CancellationError on Ctrl-C)
// come from the first admitted turn's start.
ChatSetup setUpV4Chat(const Options& options, const ChatModelPick& pick, LogitsRecorder& logits,
                      const std::shared_ptr<PricedProcessHoldings>& holdings) {
    // The published artifact: the folder itself when it holds "index.json", else its "artifact" folder.
    const std::optional<std::string> artifact =
        publishedArtifactFolder(options.model, "index.json", ArtifactMarkerKind::file, {"artifact"});
    if (!artifact) {
        throw ChatModelFileError(options.model +
                                 " holds a DeepSeek V4 model but no published artifact (no index.json in it or in "
                                 "its \"artifact\" folder)");
    }
    auto folder = std::make_shared<FolderDocuments>(*artifact);
    const std::optional<std::string> outside =
        options.tokenizer.empty() ? std::nullopt : std::optional<std::string>(pick.tokenizerPath);
    V4ChatModel model = readV4ChatModel(*folder, outside);
    logLine(options, "DeepSeek V4 model: " + std::to_string(model.configuration.numberOfLayers) + " layers, " +
                         std::to_string(model.vocabulary.vocabularySize()) + " ids, end of sentence " +
                         std::to_string(model.endOfSentenceID) + ", tokenizer " +
                         outside.value_or(folder->root() + "/tokenizer.json"));
    V4RunnerChatEngineOptions engineOptions;
    giveDeepSeekChatOptions(engineOptions, folder->root(), options, logits, holdings);
    engineOptions.vocabularySize = model.configuration.vocabularySize;

    PriceFirstChatEngine::Parts parts;
    parts.label = "DeepSeek V4 decode runner, " + V4RunnerChatEngine::scaleText(engineOptions) + ", unit bundle at " +
                  folder->root() + " (verified at the first turn its price admits)";
    parts.vocabularySize = model.configuration.vocabularySize;
    parts.refuseByPrice = [&options, folder, engineOptions](const std::vector<std::int64_t>& ids,
                                                            std::int64_t maximumNewTokens) {
        refuseByDocumentPrice(options, [&] {
            const auto figures = DeepSeekV4MemoryDialInputs::documentFigures(
                "config.json",
                [&folder](const std::string& path, std::uint64_t limit) { return folder->read(path, limit); });
            if (const auto price = V4RunnerChatEngine::refuseByPrice(
                    engineOptions, figures, static_cast<std::int64_t>(ids.size()), maximumNewTokens)) {
                logLine(options, price->line(engineOptions.budgetBytes));
            }
        });
    };
    parts.verify = [folder, engineOptions]() mutable -> std::unique_ptr<ChatEngine> {
        const LocalFolderVerification verified = announcedVerification(
            verifyFolderAsItStands(folder->root(), ModelID::deepseekV4Flash, [] { return cancelAsked(); }), *folder);
        engineOptions.artifactRoot = verified.authority->rootURL();
        engineOptions.authority = verified.authority;
        return std::make_unique<V4RunnerChatEngine>(engineOptions);
    };
    // The memory dial's lines: what the run planned to pin and what it held over the later passes.
    TurnLines dialLines = [](const std::vector<RunEvent>& events) {
        std::vector<std::string> lines;
        for (const RunEvent& event : events) {
            if (const auto* log = event.as<RunEvent::Log>(); log && log->line.starts_with("V4 memory dial")) {
                lines.push_back(log->line);
            }
        }
        return lines;
    };
    return {std::make_unique<V4ChatDialogue>(std::move(model)),
            std::make_unique<PriceFirstChatEngine>(std::move(parts)), std::move(dialLines)};
}

// The DeepSeek V4.1 side: the artifact's configuration and tokenizer read before it is verified and
// checked against each other; each turn priced from the artifact's documents until one is
// admitted; then the artifact verified as it stands (said in one line), the documents read shown
// to be the verified ones, a generated folder's own release and Engram constants (said in one
// line), and the V4.1 decode runner at the stated scale with the conversation's session file.
// Throws what the documents throw; the verification's and the runner's errors (CancellationError on
// Ctrl-C during the verification) come from the first admitted turn's start.
ChatSetup setUpV41Chat(const Options& options, const ChatModelPick& pick, LogitsRecorder& logits,
                       const std::shared_ptr<PricedProcessHoldings>& holdings) {
    auto folder = std::make_shared<FolderDocuments>(options.model);
    const std::optional<std::string> outside =
        options.tokenizer.empty() ? std::nullopt : std::optional<std::string>(pick.tokenizerPath);
    auto dialogue = std::make_unique<V41ChatDialogue>(readV41ChatModel(*folder, outside));
    logLine(options, "DeepSeek V4.1 model: " + std::to_string(dialogue->model().configuration.numberOfLayers) +
                         " layers, " + std::to_string(dialogue->vocabularySize()) + " ids, end of sentence " +
                         std::to_string(dialogue->model().endOfSentenceID) + ", tokenizer " + pick.tokenizerPath);
    V41RunnerChatEngineOptions engineOptions;
    giveDeepSeekChatOptions(engineOptions, folder->root(), options, logits, holdings);
    engineOptions.sessionParent = chatWorkingFolder();

    const V41ChatDialogue& turns = *dialogue;
    auto sessionFile = std::make_shared<std::filesystem::path>();
    PriceFirstChatEngine::Parts parts;
    parts.label = "DeepSeek V4.1 decode runner, stated scale, unit bundle at " + folder->root() +
                  " (verified at the first turn its price admits)";
    parts.vocabularySize = dialogue->model().configuration.vocabularySize;
    parts.refuseByPrice = [&options, folder, engineOptions, &turns](const std::vector<std::int64_t>& ids,
                                                                    std::int64_t maximumNewTokens) {
        refuseByDocumentPrice(options, [&] {
            const auto figures = DeepSeekV41MemoryDialInputs::documentFigures(
                [&folder](const std::string& path, std::uint64_t limit) { return folder->read(path, limit); });
            logLine(options, V41RunnerChatEngine::refuseByPrice(engineOptions, turns, figures, ids, maximumNewTokens)
                                 .line(engineOptions.budgetBytes));
        });
    };
    parts.verify = [&options, folder, engineOptions, &turns, sessionFile]() mutable -> std::unique_ptr<ChatEngine> {
        const LocalFolderVerification verified = announcedVerification(
            verifyFolderAsItStands(folder->root(), ModelID::deepseekV41Flash, [] { return cancelAsked(); }), *folder);
        engineOptions.artifactRoot = verified.authority->rootURL();
        engineOptions.authority = verified.authority;
        if (const std::optional<V41GeneratedRelease> generated = generatedV41Release(*verified.authority)) {
            engineOptions.knownReleases = {generated->release};
            engineOptions.engramConstants = generated->engramConstants;
            std::cout << "corvane-chat: " << generated->line() << "\n" << std::flush;
        }
        auto engine = std::make_unique<V41RunnerChatEngine>(engineOptions, turns);
        *sessionFile = engine->sessionFile();
        logLine(options, "session file: " + sessionFile->string());
        return engine;
    };
    // The turn's memory dial line (its pin plan, or why it has none) leads the session lines.
    TurnLines lines = [sessionFile](const std::vector<RunEvent>& events) {
        static constexpr std::string_view dialPrefix = "V4.1 memory dial: ";
        std::vector<std::string> result;
        for (const RunEvent& event : events) {
            const auto* log = event.as<RunEvent::Log>();
            if (log && log->line.starts_with(dialPrefix))
                result.push_back("plan: " + log->line.substr(dialPrefix.size()));
        }
        const std::vector<std::string> session = v41SessionLines(events, *sessionFile);
        result.insert(result.end(), session.begin(), session.end());
        return result;
    };
    return {std::move(dialogue), std::make_unique<PriceFirstChatEngine>(std::move(parts)), std::move(lines)};
}

// The Qwen4 side: the container's documents read before it is verified (its manifest's identity,
// the census and the rank file's tokenizer, checked against the size and SHA-256 the manifest
// states); each turn priced from the census as the runner prices it, until one is admitted; then
// the container verified as it stands under the local publication name (said in one line), the
// documents read shown to be the verified ones, its licence file unchanged, and the Qwen4 decode
// runner with the chat's stated small policy. A --tokenizer other than the container's own rank
// file is refused: only the verified file is read. Throws what the documents throw; the
// verification's and the runner's errors come from the first admitted turn's start.
ChatSetup setUpQwen4Chat(const Options& options, const ChatModelPick& pick, LogitsRecorder& logits,
                         const std::shared_ptr<PricedProcessHoldings>& holdings) {
    std::error_code sameFile;
    if (!options.tokenizer.empty() &&
        !std::filesystem::equivalent(
            pick.tokenizerPath, options.model + "/" + std::string(defaultTokenizerFileName(pick.family)), sameFile)) {
        throw ChatModelFileError("--tokenizer " + options.tokenizer +
                                 ": a Qwen4 chat reads the container's own tiktoken.model, through its verification");
    }
    auto folder = std::make_shared<FolderDocuments>(options.model);
    Qwen4ContainerDocuments documents = Qwen4ContainerDocuments::read(*folder);
    auto dialogue =
        std::make_unique<Qwen4ChatDialogue>(documents.tokenizer, "corvane-chat-" + std::to_string(::getpid()));
    Qwen4RunnerChatEngineOptions engineOptions;
    giveChatBasics(engineOptions, options, logits, holdings);
    engineOptions.containerRoot = folder->root();
    engineOptions.queueDepth = 4;

    const Qwen4ChatDialogue& turns = *dialogue;
    PriceFirstChatEngine::Parts parts;
    parts.label = "Qwen4 decode runner at " + folder->root() + " (verified at the first turn its price admits)";
    parts.vocabularySize = documents.config.vocabularySize;
    parts.refuseByPrice = [&options, engineOptions, census = documents.census, config = documents.config](
                              const std::vector<std::int64_t>& ids, std::int64_t maximumNewTokens) {
        logLine(options, Qwen4RunnerChatEngine::refuseByPrice(engineOptions, census, config,
                                                              static_cast<std::int64_t>(ids.size()), maximumNewTokens)
                             .line(engineOptions.budgetBytes));
    };
    parts.verify = [folder, engineOptions, &turns,
                    license = documents.index.tokenizer->license]() mutable -> std::unique_ptr<ChatEngine> {
        const LocalFolderVerification verified = announcedVerification(
            verifyContainerFolderAsItStands(folder->root(), ModelID::qwen4_35bA3b,
                                            Qwen4RunnerChatEngine::localPublicationName, [] { return cancelAsked(); }),
            *folder);
        verified.authority->openFile(license)->validateCurrentIdentity();
        engineOptions.containerRoot = verified.authority->rootURL();
        engineOptions.authority = verified.authority;
        return std::make_unique<Qwen4RunnerChatEngine>(engineOptions, turns);
    };
    return {std::move(dialogue), std::make_unique<PriceFirstChatEngine>(std::move(parts)), {}};
}

void writeJSON(const Options& options, const nlohmann::ordered_json& document) {
    if (options.jsonPath.empty()) return;
    const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    writeFileAtomically(options.jsonPath, text);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    Options options = parse(argc, argv);
    const bool interactive = options.prompts.empty() && isatty(STDIN_FILENO);

    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a read at the prompt ends on Ctrl-C or a stop signal
    sigaction(SIGINT, &action, nullptr);
    struct sigaction stop = action;
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);

    removeAbandonedChatFolders();
    ChatModelPick pick;
    try {
        pick = pickChatModelFamily(options.model, options.tokenizer);
    } catch (const std::exception& error) {
        std::cerr << "corvane-chat: " << error.what() << "\n";
        return 1;
    }
    logLine(options, "model family: " + std::string(displayName(pick.family)) + ", tokenizer " + pick.tokenizerPath);
    options.planLineInFigures = pick.family == ChatModelFamily::qwen4;
    if (pick.family != ChatModelFamily::kimiK3 && !options.translationCache.empty()) {
        usage("--translation-cache is for K3 checkpoints only, and " + options.model + " holds a " +
              std::string(displayName(pick.family)) + " model");
    }

    // A budget below the stated minimum needs nothing of the model to refuse: it is refused before
    // the folder's verification reads a byte (K3's runner refuses it before reading, as it is).
    if (pick.family != ChatModelFamily::kimiK3 && options.budgetBytes < statedMinimumBudgetBytes) {
        const ModelID model = pick.family == ChatModelFamily::deepSeekV4    ? ModelID::deepseekV4Flash
                              : pick.family == ChatModelFamily::deepSeekV41 ? ModelID::deepseekV41Flash
                                                                            : ModelID::qwen4_35bA3b;
        std::cerr << "corvane-chat: "
                  << RunError(RunError::BudgetBelowMinimum{options.budgetBytes, statedMinimumBudgetBytes, model}).what()
                  << "\n";
        return 1;
    }

    LogitsRecorder logits;
    // What this process is priced as holding: one figure for every price of its turns (the one before
    // the verification, the plan's, the runner's admission), each taken right before its run.
    const auto holdings = std::make_shared<PricedProcessHoldings>(PricedProcessHoldings::runMarginBytes);
    ChatSetup chat;
    try {
        switch (pick.family) {
            case ChatModelFamily::deepSeekV4:
                chat = setUpV4Chat(options, pick, logits, holdings);
                break;
            case ChatModelFamily::qwen4:
                chat = setUpQwen4Chat(options, pick, logits, holdings);
                break;
            case ChatModelFamily::deepSeekV41:
                chat = setUpV41Chat(options, pick, logits, holdings);
                break;
            case ChatModelFamily::kimiK3:
                chat = setUpK3Chat(options, pick, logits, holdings);
                break;
        }
    } catch (const std::exception& error) {
        std::cerr << "corvane-chat: " << error.what() << "\n";
        return 1;
    }
    ChatEngine& engine = *chat.engine;
    ChatDialogue& dialogue = *chat.dialogue;
    logLine(options, "engine: " + engine.label());
    std::cout << "corvane-chat: the weights are seeded random numbers, so the replies are nonsense text.\n";
    if (engine.vocabularySize() != dialogue.vocabularySize()) {
        std::cerr << "corvane-chat: the tokenizer has " << dialogue.vocabularySize()
                  << " ids (ranks and control slots) but the model's vocabulary has " << engine.vocabularySize()
                  << "\n";
        return 1;
    }

    // The storage measurement reads the model's expert files, so it waits for the first run
    // that reaches its figures: a turn refused before its first read reads nothing of the model.
    // Ctrl-C during it leaves that turn's figures without the anchor, and ends scripted turns.
    std::optional<std::optional<StorageReadAnchor>> measuredAnchor;
    bool anchorCancelled = false;
    const AnchorOnce anchor = [&]() -> std::optional<StorageReadAnchor> {
        if (measuredAnchor) return *measuredAnchor;
        measuredAnchor.emplace();
        if (options.anchorSeconds <= 0) return std::nullopt;
        interrupted = 0;
        std::optional<ChatStorageProbe> probe;
        try {
            probe = engine.storageProbe();
            if (!probe) return std::nullopt;
            *measuredAnchor = measureStorageReadAnchor(*probe, options.anchorSeconds, [] { return cancelAsked(); });
            if (*measuredAnchor) {
                const StorageReadAnchor& measured = **measuredAnchor;
                logLine(options,
                        "storage anchor: " + formatByteCount(static_cast<std::uint64_t>(measured.bytesPerSecond)) +
                            "/s uncached (" + measured.route + ") at " + std::to_string(measured.readSizeBytes) +
                            " B reads, best queue depth " + std::to_string(measured.queueDepth) + " over " +
                            std::to_string(measured.fileCount) + " expert files (largest " + probe->path + ")");
            }
        } catch (const std::exception& error) {
            std::cerr << "corvane-chat: the storage benchmark could not run: " << error.what() << "\n";
        }
        if (cancelAsked()) {
            anchorCancelled = true;
            measuredAnchor->reset();
            std::cout << "[cancelled] during the storage measurement; the read figures have no storage anchor\n"
                      << std::flush;
        }
        return *measuredAnchor;
    };

    nlohmann::ordered_json document;
    document["note"] = "seeded random weights: the reply text is nonsense";
    document["engine"] = engine.label();
    document["turns"] = nlohmann::ordered_json::array();
    int status = 0;
    for (std::size_t turn = 0;; ++turn) {
        interrupted = 0;
        if (stopSignal != 0) break;
        const std::optional<std::string> prompt = nextPrompt(options, turn, interactive);
        if (!prompt) break;
        if (interactive && prompt->empty()) continue;
        std::vector<std::int64_t> promptIDs;
        try {
            promptIDs = dialogue.promptIDsWith(*prompt);
        } catch (const std::exception& error) {
            std::cerr << "corvane-chat: " << error.what() << "\n";
            if (interactive) continue;
            status = 1;
            break;
        }
        logLine(options, "turn " + std::to_string(turn + 1) + ": " + std::to_string(promptIDs.size()) +
                             " prompt ids (whole conversation)");
        TurnResult result;
        try {
            result = runTurn(options, engine, dialogue, promptIDs, anchor, chat.turnLines);
        } catch (const CancellationError&) {
            std::cout << "[cancelled] during the model folder's verification; the turn was not run\n" << std::flush;
            if (interactive) continue;
            status = 130;
            break;
        } catch (const std::exception& error) {
            std::cerr << "corvane-chat: " << error.what() << "\n";
            if (interactive) continue;
            status = 1;
            break;
        }
        if (!options.logitsDump.empty() && result.figures) {
            const std::string path = options.logitsDump + ".turn" + std::to_string(turn + 1) + ".f32";
            try {
                logits.write(path);
            } catch (const std::exception& error) {
                std::cerr << "corvane-chat: the logits were not saved to " << path << ": " << error.what() << "\n";
                status = 1;
            }
        }
        if (result.figures) {
            nlohmann::ordered_json entry;
            entry["prompt"] = *prompt;
            entry["promptTokenIds"] = promptIDs;
            entry["generatedTokenIds"] = result.generatedIDs;
            entry["replyTokenIds"] = result.replyIDs;
            if (!result.familyLines.empty()) entry["familyLines"] = result.familyLines;
            try {
                entry["figures"] = encodeChatFigures(*result.figures);
            } catch (const std::exception& error) {
                std::cerr << "corvane-chat: the figures could not be written as JSON: " << error.what() << "\n";
            }
            document["turns"].push_back(std::move(entry));
            try {
                writeJSON(options, document);
            } catch (const std::exception& error) {
                std::cerr << "corvane-chat: the conversation was not saved to " << options.jsonPath << ": "
                          << error.what() << "\n";
                status = 1;
            }
            if (!result.figures->budgetRespected) status = 1;
        }
        if (anchorCancelled && !interactive) {
            if (status == 0) status = 130;
            break;
        }
        if (result.end == TurnResult::End::failed) {
            status = 1;
            if (!interactive) break;
        } else if (result.end == TurnResult::End::cancelled) {
            if (!interactive) {
                if (status == 0) status = 130;
                break;
            }
        } else {
            try {
                dialogue.appendTurn(*prompt, result.replyIDs);
            } catch (const std::exception& error) {
                std::cerr << "corvane-chat: the reply cannot be sent back with the next turn: " << error.what() << "\n";
                if (!interactive) {
                    status = 1;
                    break;
                }
            }
        }
    }
    // A stop signal ends the chat with the shell's status for it (128 + the signal), after the
    // cancelled turn's figures and the conversation were written; the engines' temporary folders go
    // as the chat's objects are destroyed on the way out.
    if (stopSignal != 0 && status != 1) status = 128 + stopSignal;
    return status;
}
