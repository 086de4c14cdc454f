// Prints what the storage manager sees, as JSON: the mounted volumes, the free space and a space
// verdict for each given path, the remembered locations of a defaults file (with damaged entries
// reported, never re-pointed), and, with --watch, the volume changes seen while it waits.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/SerialQueue.hpp"
#include "platform/defaults/FileUserDefaults.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "platform/json/DateText.hpp"
#include "platform/text/NumberText.hpp"
#include "storage-locations/manager/StorageManager.hpp"
#include "storage-locations/monitor/VolumeChangeMonitor.hpp"

namespace {

using namespace corvane;

// Prints and hands back the given code, so main can return it directly: 0 when help was asked for,
// 2 when an option was refused. Both go to stdout.
int usage(int code) {
    std::cout << "usage: storage-locations-report [--defaults FILE] [--need BYTES] [--watch SECONDS] [path...]\n"
                 "  --defaults FILE  read the remembered locations from this defaults file (never written)\n"
                 "  --need BYTES     the bytes each path's space verdict asks for (default 0), with 8 GiB headroom\n"
                 "  --watch SECONDS  watch the mount table that long and list the volumes mounted or unmounted\n";
    return code;
}

// Turns the verdict into an object with a single key that names the outcome; 4096 spare bytes give
// {"fits": {"spareBytes": 4096}}. The visitor is instantiated once per alternative and keeps just
// the matching branch. A new alternative needs its own branch here, or the lambda would end
// without returning a value.
nlohmann::json verdictJSON(const SpaceVerdict& verdict) {
    return std::visit(
        [](const auto& value) -> nlohmann::json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, SpaceVerdict::Fits>) return {{"fits", {{"spareBytes", value.spareBytes}}}};
            if constexpr (std::is_same_v<T, SpaceVerdict::Refused>) return {{"refused", value.error.what()}};
            if constexpr (std::is_same_v<T, SpaceVerdict::Unknown>) return {{"unknown", value.reason}};
        },
        verdict.value);
}

}  // namespace

int main(int argc, char** argv) {
    std::string defaultsPath;
    std::uint64_t need = 0;
    double watchSeconds = 0;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option that takes a value is matched only when another argument follows. Given last,
        // it falls through to the "--" branch and is refused with status 2.
        const bool hasValue = i + 1 < argc;
        if (argument == "--help") return usage(0);
        if (argument == "--defaults" && hasValue) {
            defaultsPath = argv[++i];
        } else if (argument == "--need" && hasValue) {
            // Reads base-10 digits and stops at the first other character, so the figure is a
            // plain byte count and unit suffixes are not understood.
            need = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--watch" && hasValue) {
            watchSeconds = std::strtod(argv[++i], nullptr);
        } else if (argument.starts_with("--")) {
            return usage(2);
        } else {
            // Anything that does not begin with two dashes is taken as a path, and the report
            // keeps the paths in the order given.
            paths.push_back(argument);
        }
    }

    // Held through the base type so that the ledger and the store below are built the same way
    // whether or not a defaults file was named.
    std::shared_ptr<UserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    if (!defaultsPath.empty()) {
        // Loaded into memory so that nothing is ever written back to the file.
        FileUserDefaultsOptions options;
        options.path = defaultsPath;
        options.writer = [](const std::string&, std::string_view) {};
        defaults = std::make_shared<FileUserDefaults>(options);
    }
    // The ledger and the bookmark persistence are given the same defaults object, each with its
    // own key prefix, so both look at the same file's contents.
    auto ledger = std::make_shared<UserDefaultsBookmarkLedger>(defaults, UserDefaultsBookmarkLedger::applicationPrefix);
    auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
    auto store = std::make_shared<SecurityScopedLocationStore>(
        coding, std::make_shared<UserDefaultsBookmarkPersistence>(defaults,
                                                                  UserDefaultsBookmarkPersistence::applicationPrefix));
    // The manager gets the same ledger that is asked for damage further down, so its keys and the
    // damage reports come from one source.
    StorageManager manager(store, ledger, coding, StorageManager::sandboxContainerURL());

    nlohmann::json report;
    report["mountedVolumes"] = manager.mountedVolumes();
    // Set to an array before the loop, so a run without paths reports an empty list instead of
    // null. The remembered locations are prepared in the same way.
    report["paths"] = nlohmann::json::array();
    for (const auto& path : paths) {
        report["paths"].push_back(
            {{"path", path},
             {"freeSpace", manager.freeSpace(path)},
             {"spaceVerdict", verdictJSON(manager.spaceVerdict(need, path, FreeSpaceHeadroom::standardBytes))}});
    }
    report["rememberedLocations"] = nlohmann::json::array();
    for (const auto& key : manager.rememberedKeys()) {
        // Only the key is certain to be in an entry. The record and the damage are added when
        // there is one, so a missing member means there was nothing to report.
        nlohmann::json entry{{"key", key.rawValue}};
        if (const auto bookmark = manager.bookmark(key)) entry["record"] = *bookmark;
        if (const auto damage = ledger->damage(key)) entry["damaged"] = *damage;
        // Each key has its own try, so a location that is refused becomes a line in the report and
        // the loop carries on with the next. Only StorageError is handled here.
        try {
            auto scope = manager.resolveBookmark(key);
            entry["opens"] = scope->url();
            // Released as soon as the URL is in the entry, so this loop does not keep one
            // location's scope while it resolves the next.
            scope->release();
        } catch (const StorageError& error) {
            entry["refused"] = error.what();
        }
        report["rememberedLocations"].push_back(entry);
    }

    if (watchSeconds > 0) {
        auto queue = std::make_shared<SerialQueue>("corvane.report.volumes");
        // The lock and the list are declared before the monitor because its callback holds
        // references to them. Locals are destroyed in reverse order, so the monitor goes first.
        std::mutex lock;
        nlohmann::json changes = nlohmann::json::array();
        VolumeChangeMonitor monitor;
        monitor.start(
            [&](const std::optional<std::string>& volume) {
                // The callback is given to the queue while the main thread sleeps, so additions to
                // the list are made under the lock.
                const std::lock_guard guard(lock);
                // A change without a named volume is still recorded, with an empty text as its
                // volume.
                changes.push_back(
                    {{"at", iso8601Text(std::chrono::system_clock::now())}, {"volume", volume.value_or("")}});
            },
            queue);
        std::this_thread::sleep_for(std::chrono::duration<double>(watchSeconds));
        // The order matters: stop the monitor first, then pass an empty task through the serial
        // queue. The task has its turn after those already queued, so once sync returns, earlier
        // callbacks have finished and their changes are in the list. Draining before the stop
        // could miss a late one.
        monitor.stop();
        queue->sync([] {});
        const std::lock_guard guard(lock);
        report["volumeChanges"] = changes;
    }
    // Paths can hold bytes that are not UTF-8; the replace handler substitutes them, where the
    // default would throw and lose the whole report.
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
