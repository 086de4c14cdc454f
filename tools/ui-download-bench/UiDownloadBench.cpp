// Measures the download views: typing "layers/0" one character at a time into the path filter of
// a 100,000-file plan (ms per keystroke, the filter and the file list's rows), beside a plain byte
// search over lower-cased copies of the same paths (the anchor, same run); and the downloads page
// following 20 transfers whose progress changes (ms per event). Prints JSON.
#include <QApplication>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/support/HelpOption.hpp"
#include "ui/downloads/DownloadPlanFacts.hpp"
#include "ui/downloads/DownloadsView.hpp"
#include "ui/testing/DownloadsPageFake.hpp"

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Spreads the files over folders of 64: i = 200 becomes layers/3/experts/8.safetensors. With
// 100,000 files the folders run from 0 to 1562 without leading zeros, so "layers/" matches every
// path and "layers/0" only the 64 files of folder 0.
DownloadPlan benchPlan(std::size_t files) {
    std::vector<RepoFile> list;
    list.reserve(files);
    for (std::size_t i = 0; i < files; ++i)
        list.push_back(
            RepoFile{"layers/" + std::to_string(i / 64) + "/experts/" + std::to_string(i % 64) + ".safetensors",
                     1'000'000, FileDigest::sha256("ab"), true});
    return DownloadPlan::make(ModelID{"bench"}, {"bench/Model", std::string(40, 'a')}, std::move(list), std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: ui-download-bench\n  Times the download views' path filter and file list over a large "
                     "plan, offscreen; takes no options.\n";
        return 0;
    }
    // Must precede the QApplication, which chooses its platform plugin when constructed. The final
    // 0 keeps a value already set in the environment, so the bench can still be run on a real
    // display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const std::string typed = "layers/0";
    constexpr int rounds = 5;

    const DownloadPlan plan = benchPlan(100'000);
    // Built before the clock starts, so whatever the filter prepares from the plan is not part of
    // the time per keystroke.
    const DownloadPlanFileFilter filter(plan);
    // Collects a result from each timed step and is printed as the checksum, so the compiler can't
    // discard the work as unused.
    std::size_t sink = 0;
    auto start = Clock::now();
    for (int round = 0; round < rounds; ++round)
        for (std::size_t length = 1; length <= typed.size(); ++length) {
            const auto content = DownloadPlanText::filesContent(plan, filter.visible(typed.substr(0, length), true));
            sink += content.rows.size();
        }
    // An average over 5 rounds of 8 prefixes, 40 keystrokes in all. The wide prefixes that match
    // every file weigh as much as the last, narrow one.
    const double oursPerKey = millisecondsSince(start) / (rounds * typed.size());

    // Anchor: lower-cased copies made once, then a byte search per keystroke.
    std::vector<std::string> lowered;
    lowered.reserve(plan.files.size());
    for (const auto& file : plan.files) {
        std::string copy = file.path;
        // The lambda takes unsigned char because tolower is undefined for negative values, which a
        // plain char may hold for non-ASCII bytes.
        std::transform(copy.begin(), copy.end(), copy.begin(), [](unsigned char c) { return std::tolower(c); });
        lowered.push_back(std::move(copy));
    }
    start = Clock::now();
    for (int round = 0; round < rounds; ++round)
        for (std::size_t length = 1; length <= typed.size(); ++length) {
            const std::string needle = typed.substr(0, length);
            std::vector<std::size_t> kept;
            for (std::size_t i = 0; i < lowered.size(); ++i)
                if (lowered[i].find(needle) != std::string::npos) kept.push_back(i);
            // The cap affects the checksum only; the search has already gathered every match. Each
            // round adds 7 * 300 + 64 = 2164, so the anchor contributes 10,820 over five rounds.
            sink += std::min<std::size_t>(kept.size(), 300);
        }
    const double anchorPerKey = millisecondsSince(start) / (rounds * typed.size());

    // 20 transfers, each progress event a change of one transfer's snapshot.
    auto source = std::make_shared<DownloadsPageFake>();
    for (int i = 0; i < 20; ++i) {
        TransferPresentation presentation;
        presentation.job = DownloadJobID::random();
        presentation.model = ModelID{"bench"};
        presentation.displayName = "Bench " + std::to_string(i);
        presentation.destinationPath = "/media/bench/" + std::to_string(i);
        presentation.declaredBytes = 600'000'000'000;
        presentation.state = DownloadState{DownloadState::Active{}};
        presentation.hasCatalogEntry = true;
        source->listed.push_back(presentation);
        source->controllers[presentation.job] = {};
    }
    DownloadsView view(source, nullptr, {});
    view.resize(760, 900);
    view.show();
    // Handles the events pending from show() before the clock starts, so the first layout and
    // paint don't count towards the event times.
    QApplication::processEvents();
    constexpr int events = 200;
    start = Clock::now();
    for (int event = 0; event < events; ++event) {
        ProgressSnapshot snapshot;
        snapshot.totalBytes = 600'000'000'000;
        // Event 45 sets transfer 5 to 45 GB. Each transfer gets 10 of the 200 events and moves on
        // by 20 GB each time; the highest value, 199 GB, stays below the 600 GB total, so none
        // completes.
        snapshot.verifiedBytes = static_cast<std::uint64_t>(event) * 1'000'000'000;
        snapshot.filesTotal = 1000;
        snapshot.filesDone = event;
        snapshot.bytesPerSecond = 400'000'000;
        source->listed[static_cast<std::size_t>(event % 20)].state = DownloadState{DownloadState::Active{snapshot}};
        // The state must be replaced before this call, and processEvents then runs the work the
        // change has queued, so both fall inside the timed span.
        source->changed();
        QApplication::processEvents();
    }
    const double perEvent = millisecondsSince(start) / events;

    // The JSON is put together by hand and `typed` goes in unescaped, so it must stay free of
    // quotes and backslashes.
    std::cout << "{\"filterKeystroke\": {\"files\": 100000, \"typed\": \"" << typed << "\", \"oursMs\": " << oursPerKey
              << ", \"anchorMs\": " << anchorPerKey << ", \"ratio\": " << oursPerKey / anchorPerKey
              << "}, \"transferEvents\": {\"transfers\": 20, \"msPerEvent\": " << perEvent
              << "}, \"checksum\": " << sink << "}\n";
    return 0;
}
