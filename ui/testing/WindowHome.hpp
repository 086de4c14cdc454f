// What the programs that drive the real window share (its end-to-end tests and the tools that
// measure or photograph it): a private home (HOME, the XDG folders and TMPDIR under one temporary
// folder) that the application's entry runs over, a writable copy of a generated family checkpoint
// prepared as a sample model, the quit that ends the entry's loop, and the window's open chat.
#pragma once

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/samples/FamilySampleFolder.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/CorvaneMain.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/MacRootView.hpp"

namespace corvane::windowtest {

// The window's open chat: a new one when none is open; null when none could be opened.
inline ConversationView* openChat(CorvaneWindow& window) {
    if (!window.layout()->conversation()) window.commands()->newChat()->trigger();
    QApplication::processEvents();
    return window.layout()->conversation();
}

struct WindowTestHome {
    TemporaryFolder root;
    std::filesystem::path base{root.path()};
    // Where a test puts the model folder it launches with.
    std::filesystem::path sample = base / "sample";
    std::map<std::string, std::string> variables{
        {"HOME", (base / "home").string()},
        {"XDG_DATA_HOME", (base / "data").string()},
        {"XDG_CONFIG_HOME", (base / "config").string()},
        {"XDG_CACHE_HOME", (base / "cache").string()},
        {"XDG_STATE_HOME", (base / "state").string()},
        {"TMPDIR", (base / "tmp").string()},
    };

    explicit WindowTestHome(const std::string& prefix) : root(prefix) {
        for (const auto& [name, folder] : variables) std::filesystem::create_directories(folder);
    }

    // Runs the application's entry over the home with `arguments` after the program path.
    int run(std::vector<std::string> arguments, std::function<void(CorvaneWindow&)> onWindow = {}) const {
        arguments.insert(arguments.begin(), "corvane");
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(arguments.size());
        CorvaneMainHooks hooks;
        hooks.environment = [this](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            return found == variables.end() ? std::nullopt : std::optional(found->second);
        };
        hooks.onWindow = std::move(onWindow);
        return corvaneMain(argc, argv.data(), std::move(hooks));
    }
};

// A writable copy of a generated family checkpoint at `sample`, prepared as a sample model; its record.
inline SampleModelRecord copyFamilySample(const std::filesystem::path& generated, const std::filesystem::path& sample) {
    namespace fs = std::filesystem;
    testing_support::copyTestArtifact(generated, sample);
    fs::remove(sample / "key.txt");
    for (const auto& entry : fs::recursive_directory_iterator(sample))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(sample, fs::perms::owner_write, fs::perm_options::add);
    return writeFamilySampleModelFiles(sample.string());
}

// Ends the entry's loop once the window callback that holds it returns.
struct WindowTestQuitAfter {
    WindowTestQuitAfter() = default;
    WindowTestQuitAfter(const WindowTestQuitAfter&) = delete;
    WindowTestQuitAfter& operator=(const WindowTestQuitAfter&) = delete;
    ~WindowTestQuitAfter() { QTimer::singleShot(0, qApp, &QCoreApplication::quit); }
};

}  // namespace corvane::windowtest
