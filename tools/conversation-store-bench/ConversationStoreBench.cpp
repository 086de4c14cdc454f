// Conversation store costs, printed as JSON with the anchor beside ours and their ratio (anchor
// time / our time: 1.0 means as fast as the anchor).
//
//   conversation-store-bench [--runs R] [--messages N] [--chats C] [--saves S] [--folder DIR]
//     save:    ConversationStore::save of one chat of N messages (encoding included), S saves a run,
//              beside a raw write + fsync + rename + fsync of the same bytes.
//     loadAll: ConversationStore::loadAll of C chats, beside the JSON library's plain parse of the
//              same documents' bytes, already in memory.
//   Each figure is the median of R runs; ours and the anchor alternate, each going first in every
//   other run.
//
// Data lives in a temporary folder under DIR (default /var/tmp), removed at the end.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/PositiveInteger.hpp"

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;

// Times a single call of `body`. An exception from the body passes through, so a failed step
// leaves no sample behind.
template <typename Body>
double secondsOf(Body&& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A chat of `messages` messages: prompts and measured replies of a few hundred bytes each.
Conversation benchChat(std::uint32_t seed, int messages) {
    // The seed moves only the creation time. Texts, token ids and telemetry depend on the message
    // index alone, while the chat and message ids are random, so two chats never share an id in
    // practice.
    Conversation chat;
    chat.id = Uuid::random();
    chat.createdAt = SystemTime(std::chrono::seconds(1'740'830'400 + seed));
    chat.updatedAt = chat.createdAt;
    chat.settings.model = ModelID{"deepseek-v4-flash"};
    chat.settings.memoryBudgetBytes = 8'000'000'000;
    chat.settings.maximumNewTokens = 512;
    chat.settings.deterministicReadAheadLayers = 2;
    for (int i = 0; i < messages; ++i) {
        Message m;
        m.id = Uuid::random();
        m.createdAt = chat.createdAt + std::chrono::seconds(i);
        // Even indexes are prompts and odd ones replies, so 10 messages make five of each.
        m.role = i % 2 == 0 ? Message::Role::user : Message::Role::assistant;
        // The filler letter repeats every 26 messages: message 27 is filled with 'b'. Message 0
        // comes to 197 characters, 180 of them filler.
        m.text = "Message " + std::to_string(i) + ": " + std::string(180, 'a' + static_cast<char>(i % 26)) + " / end";
        if (m.role == Message::Role::assistant) {
            // Each index owns its own block of 48 ids: message 1 gets 100048 to 100095, message 3
            // gets 100144 to 100191.
            for (int t = 0; t < 48; ++t) m.tokenIDs.push_back(100'000 + i * 48 + t);
            // Only replies carry token ids and telemetry, so a chat's document mixes short records
            // with larger nested ones.
            MessageTelemetry telemetry;
            telemetry.model = chat.settings.model;
            telemetry.wallSeconds = 12.5 + i;
            telemetry.tokensPerSecond = 3.75;
            telemetry.bytesPerToken = 1'234'567'890;
            telemetry.peakFootprintBytes = 7'500'000'000;
            telemetry.declaredBudgetBytes = 8'000'000'000;
            telemetry.budgetRespected = true;
            telemetry.thermalState = "nominal";
            telemetry.prefillPhase = RunPhaseSummary(RunPassKind::prefill, 0, 1, 2.5,
                                                     {{"stagerWait", 0.5, 4, true}, {"gpuWait", 1.25, {}, true}});
            m.telemetry = telemetry;
        }
        chat.append(std::move(m));
    }
    return chat;
}

// The anchor of a save: the same bytes written to a temporary file, flushed, renamed over the
// target and the folder flushed.
void rawAtomicWrite(const std::string& folder, const std::string& target, const std::string& bytes) {
    // The temporary file lies in the target's folder because a rename replaces the target in one
    // step only within one file system.
    const std::string temporary = folder + "/.anchor.tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::runtime_error("cannot create " + temporary);
    // The bytes are flushed before the rename. In the other order, a crash could leave the
    // target's name on a file whose content never reached the disk. A write that takes fewer bytes
    // than asked counts as a failure.
    if (::write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(descriptor) != 0 || ::close(descriptor) != 0) {
        throw std::runtime_error("anchor write failed");
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw std::runtime_error("anchor rename failed");
    // The file's own fsync does not cover the new name, which is an entry of the folder, so the
    // folder is flushed after the rename.
    syncFolder(folder);
}

constexpr const char* usageText =
    "usage: conversation-store-bench [--runs R] [--messages N] [--chats C] [--saves S] [--folder DIR]\n";

// Never returns, which the option loop relies on: after a missing value is reported, the read of
// the next argument is not reached.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "conversation-store-bench: " << problem << "\n" << usageText;
    std::exit(2);
}

}  // namespace

// Measures saving first and loading second, each in folders of its own below one temporary root,
// and prints the JSON only when both are done. A failure on the way prints no partial figures.
int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    // With these defaults each side of the save comparison is timed over 7 runs of 20 saves, 140
    // in all.
    int runs = 7, messages = 500, chats = 1000, saves = 20;
    std::string parent = "/var/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) usage("missing value after " + option);
        const std::string value = argv[++i];
        // Reads the `value` of the current option. A number the parser refuses goes to `usage`,
        // which ends the program with status 2.
        const auto positive = [&](const char* what) {
            return static_cast<int>(tools::parsePositive(value, what, [](const std::string& text) { usage(text); }));
        };
        if (option == "--runs")
            runs = positive("--runs");
        else if (option == "--messages")
            messages = positive("--messages");
        else if (option == "--chats")
            chats = positive("--chats");
        else if (option == "--saves")
            saves = positive("--saves");
        else if (option == "--folder")
            parent = value;
        else
            usage("unknown option " + option);
    }
    try {
        // Declared inside the try block, before the stores, so it is destroyed after them, and an
        // exception unwinds it before the handler prints.
        TemporaryFolder root("conversation-store-bench-", parent);

        // Saving one long chat.
        const Conversation chat = benchChat(0, messages);
        // Encoded once, outside the timings. The anchor writes exactly these bytes, so it carries
        // no encoding cost, and their size is what the encoding runs are compared with.
        const std::string document = conversationDocumentText(chat);
        const std::string saveFolder = root.path() + "/save/Conversations";
        ConversationStore store(saveFolder, systemFileAccess(), true);
        // An untimed save first, so that every timed one replaces a document that is already
        // there.
        store.save(chat);
        const std::string anchorFolder = root.path() + "/anchor";
        std::filesystem::create_directories(anchorFolder);
        std::vector<double> oursSave, anchorSave, encodeOnly;
        for (int run = 0; run < runs; ++run) {
            // The encoding share of a save, measured apart so it can be told from the file work in
            // the save figure. Comparing the size uses each result and stops the run if an
            // encoding comes out with another length.
            encodeOnly.push_back(secondsOf([&] {
                                     for (int s = 0; s < saves; ++s)
                                         if (conversationDocumentText(chat).size() != document.size())
                                             throw std::runtime_error("encode");
                                 }) /
                                 saves);
            // Stores seconds per save, not per run: 20 saves in 0.1 s are recorded as 0.005.
            const auto measureOurs = [&] {
                oursSave.push_back(secondsOf([&] {
                                       for (int s = 0; s < saves; ++s) store.save(chat);
                                   }) /
                                   saves);
            };
            // Each anchor save replaces the same `chat.json`, as each of ours replaces the same
            // chat's document.
            const auto measureAnchor = [&] {
                anchorSave.push_back(secondsOf([&] {
                                         for (int s = 0; s < saves; ++s)
                                             rawAtomicWrite(anchorFolder, anchorFolder + "/chat.json", document);
                                     }) /
                                     saves);
            };
            // Alternating which goes first, so neither pays for the other's deferred file-system work.
            if (run % 2 == 0) {
                measureOurs();
                measureAnchor();
            } else {
                measureAnchor();
                measureOurs();
            }
        }

        // Loading many chats.
        const std::string loadFolder = root.path() + "/load/Conversations";
        // A folder apart from the save test's, so `loadAll` finds the small chats and not the long
        // one.
        ConversationStore loader(loadFolder, systemFileAccess(), true);
        std::vector<std::string> documents;
        std::uint64_t totalBytes = 0;
        for (int c = 0; c < chats; ++c) {
            // The chat's number is its seed, so chat 5 is created five seconds after chat 0. Its
            // random id gives each chat a document of its own.
            const Conversation small = benchChat(static_cast<std::uint32_t>(c), 10);
            loader.save(small);
            // The anchor's text is read back from the file just saved, so both sides work on the
            // same bytes. This happens before the timings, which leaves file reading out of the
            // anchor.
            documents.push_back(readWholeFile(loader.documentPath(small.id), ConversationStore::documentCap));
            totalBytes += documents.back().size();
        }
        std::vector<double> oursLoad, anchorLoad;
        std::size_t loaded = 0;
        for (int run = 0; run < runs; ++run) {
            // The loaded conversations are a temporary that dies inside the timed body, so freeing
            // them is part of our time. The anchor likewise frees each parsed document within its
            // loop.
            oursLoad.push_back(secondsOf([&] { loaded = loader.loadAll().conversations.size(); }));
            anchorLoad.push_back(secondsOf([&] {
                for (const std::string& text : documents) {
                    const nlohmann::json parsed = nlohmann::json::parse(text);
                    if (!parsed.is_object()) throw std::runtime_error("anchor parse");
                }
            }));
        }
        // `loaded` holds the last run's count. A load that left documents out would do less work
        // and look faster than it is, so a mismatch ends the benchmark without a report.
        if (loaded != static_cast<std::size_t>(chats)) throw std::runtime_error("loadAll did not load every chat");

        // The save medians are seconds for one save, while the load medians are seconds for the
        // whole set of chats.
        const double oursSaveSeconds = tools::median(oursSave), anchorSaveSeconds = tools::median(anchorSave);
        const double oursLoadSeconds = tools::median(oursLoad), anchorLoadSeconds = tools::median(anchorLoad);
        nlohmann::json out;
        out["cpu"] = tools::cpuName();
        out["runs"] = runs;
        // The ratio is above 1 when ours is the faster: an anchor of 4 ms beside our 5 ms gives
        // 0.8. The target is printed for comparison only and does not change the exit status.
        out["save"] = {{"messages", messages},
                       {"document_bytes", document.size()},
                       {"saves_per_run", saves},
                       {"ours_ms", oursSaveSeconds * 1e3},
                       {"ours_encoding_only_ms", tools::median(encodeOnly) * 1e3},
                       {"anchor_raw_write_fsync_rename_fsync_ms", anchorSaveSeconds * 1e3},
                       {"ratio_anchor_over_ours", anchorSaveSeconds / oursSaveSeconds},
                       {"target_ratio", 0.8}};
        // `total_bytes` is the size of all the documents together, the amount each load run has to
        // parse.
        out["load_all"] = {{"chats", chats},
                           {"total_bytes", totalBytes},
                           {"ours_ms", oursLoadSeconds * 1e3},
                           {"anchor_plain_parse_ms", anchorLoadSeconds * 1e3},
                           {"ratio_anchor_over_ours", anchorLoadSeconds / oursLoadSeconds},
                           {"target_ratio", 0.5}};
        std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } catch (const std::exception& error) {
        // Goes to standard error, so standard output carries nothing but the JSON report. Status 1
        // marks a failed run, while bad usage exits with 2.
        std::fprintf(stderr, "conversation-store-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
