#include "ui/shell/CorvaneMain.hpp"

#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/orchestration/ConversationLaunchSteps.hpp"
#include "app/orchestration/LaunchSteps.hpp"
#include "app/probe/LaunchArguments.hpp"
#include "app/sample/SampleModelPreparation.hpp"
#include "app/samples/AdoptedSampleModels.hpp"
#include "app/samples/SampleModels.hpp"
#include "app/state/DataFolderLock.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "catalog/snapshot/CatalogCache.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "kimi-k3/admission/K3ArtifactRuntimeProfile.hpp"
#include "platform/concurrency/ConcurrentQueue.hpp"
#include "platform/defaults/FileUserDefaults.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "platform/net/URL.hpp"
#include "ui/chat/EventLoopMainExecutor.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVTheme.hpp"
#include "ui/shell/CorvaneLaunch.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/DBusNotificationCenter.hpp"
#include "ui/shell/SoftwareUpdater.hpp"

namespace corvane {
namespace {

// The write end of the pipe the SIGTERM handler wakes the event loop through (-1 when none).
volatile std::sig_atomic_t corvaneTerminationFd = -1;

extern "C" void corvaneOnTerminate(int) {
    const int fd = corvaneTerminationFd;
    if (fd < 0) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
}

// Quits the event loop on SIGTERM: the handler only writes a byte; the loop reads it and quits,
// so the defaults are written and the windows closed as after Quit.
class TerminationWatch {
public:
    explicit TerminationWatch(QApplication& application) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
        corvaneTerminationFd = fds_[0];
        notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, &application, [this, &application] {
            char byte = 0;
            [[maybe_unused]] const ssize_t got = ::read(fds_[1], &byte, 1);
            // A dialog shown before the main loop runs (the refusal of a second launch) runs a loop
            // of its own that a quit does not reach: it is closed as if dismissed.
            while (QWidget* modal = QApplication::activeModalWidget()) {
                if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                    dialog->reject();
                } else {
                    modal->close();
                }
                if (QApplication::activeModalWidget() == modal) break;
            }
            application.quit();
        });
        struct sigaction action {};
        action.sa_handler = corvaneOnTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    ~TerminationWatch() {
        std::signal(SIGTERM, SIG_DFL);
        corvaneTerminationFd = -1;
        notifier_.reset();
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The user's defaults file; an unreadable one is reported and replaced by an in-memory store for
// this launch, so a damaged file never stops the application and is never overwritten.
std::shared_ptr<UserDefaults> corvaneDefaults(bool isReviewLaunch, const EnvironmentLookup& environment) {
    if (isReviewLaunch) return std::make_shared<InMemoryUserDefaults>();
    try {
        FileUserDefaultsOptions options;
        options.path = defaultUserDefaultsPath(environment);
        return std::make_shared<FileUserDefaults>(std::move(options));
    } catch (const std::exception& error) {
        std::cerr << "corvane: the settings could not be read, so this launch keeps them in memory: " << error.what()
                  << '\n';
        return std::make_shared<InMemoryUserDefaults>();
    }
}

std::string corvaneUpdateHost(const SoftwareUpdaterConfiguration& configuration) {
    if (!configuration.feedURL) return {};
    const auto url = URL::parse(*configuration.feedURL);
    return url ? url->host() : std::string();
}

// The sample models the "-CorvaneSampleModel" arguments name, one folder after each: none without
// the option; an option without a folder, or a folder that is not a sample model, is reported and
// ends the launch.
SampleModels requestedSampleModels(const std::vector<std::string>& arguments, bool& refused) {
    refused = false;
    std::vector<std::string> folders;
    try {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i] != sampleModelOption) continue;
            if (i + 1 >= arguments.size() || arguments[i + 1].starts_with('-')) {
                throw SampleModelError(std::string(sampleModelOption) + " needs the sample model's folder");
            }
            folders.push_back(arguments[++i]);
        }
        return SampleModels::open(folders);
    } catch (const std::exception& error) {
        std::cerr << "corvane: " << error.what() << '\n';
        refused = true;
        return {};
    }
}

constexpr const char* corvaneUsage =
    "usage: corvane [-CorvaneSampleModel DIR] [-CorvaneStart chats|general|storage|models|downloads|about]\n"
    "               [-CorvanePanel \"chat settings\"|instruments] [-CorvaneReviewPreview]\n"
    "               [-CorvaneDeviceProbe YES] [-CorvaneProbeDisplay YES] [Qt options]\n"
    "  -CorvaneSampleModel DIR   run over the sample model prepared in DIR (scripts/run.sh makes one); once\n"
    "                            per folder, one folder of each model family\n"
    "  -CorvaneStart PLACE       open the chats list or a settings section at launch\n"
    "  -CorvanePanel PANEL       open the chat's side panel at launch\n"
    "  -CorvaneReviewPreview     a review launch over preview services that keeps no chats or settings\n"
    "  -CorvaneDeviceProbe YES   print the device capability report at launch\n"
    "  -CorvaneProbeDisplay YES  open the display and end at once (status 0 when it opens)\n";

// Whether the home's stored new-chat defaults name a budget for the model.
bool homeChoseSampleBudget(const UserDefaults& defaults, const ModelID& model) {
    const std::optional<DefaultsData> data = defaults.data(NewChatDefaults::defaultsKey);
    if (!data) return false;
    try {
        return newChatDefaultsFromText(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))
            .budgetBytes.contains(model.rawValue);
    } catch (const std::exception&) {
        return false;
    }
}

// Pumps the event loop until the sample's copy is registered, scanned and fully verified; nothing
// when Quit (SIGTERM) ends the loop first.
std::optional<SampleModelPreparation::Outcome> prepareSampleModel(const std::shared_ptr<AppModel>& model,
                                                                  SampleModel sample) {
    SampleModelPreparation preparation(model, std::move(sample));
    preparation.start();
    std::optional<SampleModelPreparation::Outcome> outcome;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        outcome = preparation.advance();
        if (outcome) loop.quit();
    });
    poll.start(std::chrono::milliseconds(20));
    outcome = preparation.advance();
    if (!outcome) loop.exec();
    return outcome;
}

}  // namespace

bool isDisplayProbe(const std::vector<std::string>& arguments) {
    const auto value = launchArgumentValue(probeDisplayOption, arguments);
    return value && equalIgnoringCase(*value, "yes");
}

int corvaneMain(int& argc, char** argv, CorvaneMainHooks hooks) {
    // Copied before the platform starts: QApplication removes the options it understands.
    const std::vector<std::string> arguments(argv, argv + argc);
    if (std::find(arguments.begin() + std::min<std::ptrdiff_t>(1, std::ssize(arguments)), arguments.end(), "--help") !=
        arguments.end()) {
        std::cout << corvaneUsage;
        return 0;
    }
    if (isDisplayProbe(arguments)) {
        QApplication probe(argc, argv);
        return 0;
    }

    bool sampleRefused = false;
    SampleModels samples = requestedSampleModels(arguments, sampleRefused);
    if (sampleRefused) return 1;
    const bool sample = !samples.empty();

    std::optional<QApplication> ownApplication;
    if (QApplication::instance() == nullptr) ownApplication.emplace(argc, argv);
    QApplication& application = *qApp;
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(corvaneDesktopFileName));
    CVTheme::apply(application, CVAppearance::light);
    CVAccessibility::install();
    TerminationWatch termination(application);

    AppLaunchEnvironment environment;
    environment.arguments = arguments;
    environment.environment = hooks.environment;
    const bool refused = isReviewLaunch(environment);
    // Held until this function returns: a second process on the same data folder stops here,
    // before it reads or writes anything of the user's.
    std::optional<DataFolderLock> dataFolder;
    if (!refused) {
        try {
            dataFolder = DataFolderLock::acquireApplicationData(hooks.environment);
        } catch (const DataFolderInUse& inUse) {
            std::cerr << "corvane: " << inUse.what() << '\n';
            if (QGuiApplication::platformName() != QStringLiteral("offscreen")) {
                QMessageBox::warning(nullptr, QStringLiteral("Corvane"), QString::fromStdString(inUse.what()));
            }
            return 1;
        } catch (const std::exception& error) {
            // A folder that cannot hold the lock cannot hold chats either; the store reports that.
            std::cerr << "corvane: the data folder could not be locked for this launch: " << error.what() << '\n';
        }
    }
    auto defaults = corvaneDefaults(refused, hooks.environment);
    environment.userDefaults = defaults;
    // Read before the launch: applying the sample's catalog stores its entry's minimum as the model's
    // new-chat budget when this home stores none.
    std::vector<ModelID> sampleBudgetsToSet;
    for (const SampleModel& each : samples.samples) {
        if (!homeChoseSampleBudget(*defaults, each.record.model)) sampleBudgetsToSet.push_back(each.record.model);
    }
    environment.catalogCachePath = FileCatalogCache::defaultURL(hooks.environment);
    environment.context.executors =
        MainTaskExecutors{&EventLoopMainExecutor::shared(), std::make_shared<ConcurrentQueue>("corvane.workers")};
    std::shared_ptr<DBusNotificationCenter> notifications;
    if (!refused) {
        notifications = std::make_shared<DBusNotificationCenter>();
        environment.notificationCenter = notifications;
        environment.setNotificationDelegate =
            [notifications](const std::shared_ptr<UserNotificationAnnouncer>& announcer) {
                std::weak_ptr<UserNotificationAnnouncer> weak = announcer;
                notifications->setResponseHandler([weak](const NotificationResponse& response) {
                    if (auto held = weak.lock()) held->didReceive(response, [] {});
                });
            };
        environment.applicationIsFrontmost = [] {
            return QGuiApplication::applicationState() == Qt::ApplicationActive;
        };
        addConversationLaunchSteps(environment.orchestration);
        addCatalogAndTransferLaunchSteps(environment.orchestration);
        const std::filesystem::path caches =
            std::filesystem::path(FileCatalogCache::defaultURL(hooks.environment)).parent_path().parent_path();
        const std::filesystem::path preparation = caches / K3ArtifactRuntimeProfile::preparationFolderName;
        // A folder added in Storage that holds a sample of a model no sample of this launch serves
        // lists its copy and chats like one given at launch.
        std::vector<ModelID> launched;
        for (const SampleModel& each : samples.samples) launched.push_back(each.record.model);
        environment.sampleAdoption = std::make_shared<AdoptedSampleModels>(std::move(launched), preparation);
        if (sample) {
            // The sample's catalog stands as it is: nothing is fetched from the hub for it.
            // The dial prices the sample from its own files; a copy that cannot be measured keeps the
            // catalog's figures until a turn's preparation measures it.
            for (SampleModel& each : samples.samples) {
                try {
                    each.measureMemory(preparation);
                } catch (const std::exception& error) {
                    std::cerr << "corvane: the sample model's memory figures could not be measured: " << error.what()
                              << '\n';
                }
            }
            environment.models =
                AppLaunchModels{samples.catalog(), samples.runtimes(preparation), samples.treeTransport(),
                                SampleModel::digestRecordName, samples.measuredEntries()};
            environment.orchestration.refreshQwen4Publication = nullptr;
            environment.orchestration.refreshPublishedModels = nullptr;
        }
    }
    const SoftwareUpdaterConfiguration updates = SoftwareUpdater::buildConfiguration(refused);
    CorvaneUpdateInputs updateInputs;
    // Checks end on the updater's worker: the outcome is handed to the event loop. A newer version
    // is shown in a dialog; every outcome is also written to the standard error.
    updateInputs.onOutcome = [&application](const UpdateCheckOutcome& outcome) {
        QMetaObject::invokeMethod(
            &application,
            [outcome] {
                std::cerr << "corvane: " << outcome.message() << '\n';
                if (outcome.kind != UpdateCheckOutcome::Kind::available) return;
                auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Software update"),
                                            QString::fromStdString(outcome.message()));
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setTextFormat(Qt::PlainText);
                if (outcome.feed) box->setInformativeText(QString::fromStdString(outcome.feed->notes));
                box->open();
            },
            Qt::QueuedConnection);
    };
    CorvaneLaunch launch = launchCorvane(std::move(environment), std::move(updateInputs));

    if (sample && !refused) {
        for (const SampleModel& each : samples.samples) {
            const std::optional<SampleModelPreparation::Outcome> prepared = prepareSampleModel(launch.model, each);
            if (!prepared || prepared->failure) {
                // Ended on request (SIGTERM) before the model was ready: status 0, as after Quit.
                if (prepared) std::cerr << "corvane: " << *prepared->failure << '\n';
                launch.updater->stop();
                defaults->synchronize();
                return prepared ? 1 : 0;
            }
        }
        // The samples' list is the whole published list of this launch: no load of it is coming.
        launch.model->finishPublishedModelLoad();
        // New chats start at the sample's budget unless this home chose another.
        for (const ModelID& model : sampleBudgetsToSet)
            launch.model->setDefaultBudget(sampleModelDefaultBudgetBytes, model);
    }

    ShellServices services = ShellServices::desktop(launch.model, launch.updater.get());
    services.updateHost = corvaneUpdateHost(updates);
    // The sample session is an ordinary one (storage, chats and settings are the user's) under a
    // standing banner; it is not a review launch.
    if (sample && !refused) services.standingNotice = std::string(sampleModelBanner);
    {
        CorvaneWindow window(services, [&application] { application.quit(); });
        window.show();
        // Daily checks when automatic checks are on; the updater decides whether one is due.
        QTimer updateTimer;
        QObject::connect(&updateTimer, &QTimer::timeout, &window,
                         [&launch] { launch.updater->checkIfDue(std::chrono::system_clock::now()); });
        if (!refused) {
            launch.updater->checkIfDue(std::chrono::system_clock::now());
            updateTimer.start(std::chrono::hours(1));
        }
        if (hooks.onWindow) hooks.onWindow(window);
        application.exec();
    }
    services = {};
    launch.updater->stop();
    if (!refused) defaults->synchronize();
    return 0;
}

}  // namespace corvane
