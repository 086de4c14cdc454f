// The model page's states for ui-screenshots: each transfer state, an unknown model, two copies, a
// copy being verified, each confirmation and the About section expanded, over scripted inputs.
#include "tools/ui-screenshots/ModelPageShots.hpp"

#include <QEvent>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "ui/model-page/ModelDetailView.hpp"
#include "ui/testing/FakeModelPageSource.hpp"
#include "ui/testing/ModelPageBuilders.hpp"

namespace corvane {
namespace {

using namespace model_page_testing;
using S = DownloadState;
using V = ArtifactVerification;
using Dest = KeptFiles::Destination;

// The clock is pinned 24 * 365 * 56 hours, or 20,440 days, past the SystemTime epoch instead of
// being read from the system. The states below date their runs and transfers back from `now`, so
// their ages come out the same on every run.
ModelPageInputs seeded() {
    auto in = inputs();
    in.now = SystemTime{} + std::chrono::hours(24 * 365 * 56);
    return in;
}

// Once the page is laid out at its width, keeps the view tall enough for all of it (wrapped texts
// take the lines that width needs, which the size hint cannot know).
class ModelPageFitsView : public QObject {
public:
    // Parented to the page, so the filter is deleted together with the widget it watches.
    ModelPageFitsView(ModelDetailView* view, QWidget* page) : QObject(page), view_(view), page_(page) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // The wrapped height can only be asked for once a width is known, so the work waits for a
        // resize. Raising the view's minimum height may resize the page again, but at the same
        // width the result is the same and the cycle ends.
        if (event->type() == QEvent::Resize && page_->hasHeightForWidth()) {
            // The larger of wrapped height and minimum hint counts, plus 80 for what surrounds the
            // page, with a floor of 600. A page needing 900 gives the view 980; one needing 500
            // gives 580, which is raised to 600.
            const int needed = std::max(page_->heightForWidth(page_->width()), page_->minimumSizeHint().height());
            view_->setMinimumHeight(std::max(600, needed + 80));
        }
        // False lets the page go on to handle its own resize; true would swallow the event.
        return false;
    }

private:
    ModelDetailView* view_;
    QWidget* page_;
};

// Takes the inputs by value and moves them into the source, so later changes to the caller's copy
// do not reach the page. Anything the page should show has to be set before this call. The view
// belongs to `owner`.
ModelDetailView* pageFor(ModelPageInputs state, QWidget* owner) {
    auto source = std::make_shared<FakeModelPageSource>();
    source->state = std::move(state);
    auto* view = new ModelDetailView(source, source->state.modelID, {}, owner);
    // Tall enough for the whole page: the screenshot shows every section.
    view->setMinimumHeight(std::max(600, view->page()->sizeHint().height() + 80));
    // The height set above rests on the size hint and is only a first estimate; the filter
    // corrects it when the layout gives the page its real width.
    view->page()->installEventFilter(new ModelPageFitsView(view, view->page()));
    return view;
}

// The shared picture of a transfer part of the way through: 190 GB verified and 4 GB fetched but
// unverified, so 194 of about 600 GB, or 32%. The three fields are assigned after the helper
// returns and replace whatever it put there. The remaining time is a fixed figure, not computed
// from the byte counts.
ProgressSnapshot movingSnapshot() {
    ProgressSnapshot progress = snapshot(41, 124, 112e6, 600'001'000'000ULL);
    progress.verifiedBytes = 190'000'000'000ULL;
    progress.fetchedUnverifiedBytes = 4'000'000'000ULL;
    progress.estimatedTimeRemaining = 3720;
    return progress;
}

}  // namespace

// Returns recipes, not widgets: nothing is built until a caller runs a shot's `build`. Each build
// starts from its own seeded inputs, so no state carries over into the next. The stored lambdas
// capture by value because they outlive this function's locals.
std::vector<ModelPageShot> modelPageShots() {
    std::vector<ModelPageShot> shots;
    const auto add = [&](const char* name, std::function<void(ModelPageInputs&)> arrange,
                         std::function<void(ModelDetailView&)> after = nullptr) {
        shots.push_back({name, [arrange, after](QVBoxLayout* layout, QWidget* owner) {
                             auto in = seeded();
                             // `arrange` has to run before the page is made, since the page's
                             // source gets a copy of the inputs. `after` is for what lives in the
                             // view rather than in its inputs, and runs once the view is in the
                             // layout.
                             arrange(in);
                             auto* view = pageFor(in, owner);
                             layout->addWidget(view);
                             if (after) after(*view);
                         }});
    };
    // Both copies are used by several states below: one complete with 124 of 124, the other
    // unverified and four short of that.
    const auto verified = copy("/media/Archive/Kimi-K3", V::fullyVerified, 124, 124, 600'001'000'000ULL);
    const auto spare = copy("/media/Spare/Kimi-K3", V::unverified, 120, 124, 580'000'000'000ULL);

    add("not-started", [](ModelPageInputs&) {});
    add("active", [](ModelPageInputs& in) {
        in.current = transfer({S::Active{movingSnapshot()}}, "/media/Archive/Kimi-K3");
        in.current->volumeName = "Archive";
    });
    add("paused",
        [](ModelPageInputs& in) { in.current = transfer({S::Paused{movingSnapshot()}}, "/media/Archive/Kimi-K3"); });
    // The interruption reason and the kept files' destination both name the volume "Archive", so
    // the two parts of the page tell one story.
    add("interrupted", [](ModelPageInputs& in) {
        in.current = transfer({S::Interrupted{movingSnapshot(), {InterruptionReason::VolumeDisappeared{"Archive"}}}},
                              "/media/Archive/Kimi-K3", keptFiles({Dest::VolumeNotMounted{"Archive"}}));
        in.current->canForget = true;
    });
    add("verifying", [](ModelPageInputs& in) {
        in.current =
            transfer({S::Verifying{{VerificationPhase::Checking{60, 124, 300'000'000'000ULL, 600'001'000'000ULL}},
                                   movingSnapshot()}},
                     "/media/Archive/Kimi-K3");
    });
    add("cancelled", [](ModelPageInputs& in) {
        in.current = transfer({S::Cancelled{snapshot(41, 124, 0, 600'001'000'000ULL)}}, "/media/Archive/Kimi-K3",
                              keptFiles({Dest::Present{}}, 41, 190'000'000'000ULL, 1, 2'000'000'000ULL));
        in.current->canForget = true;
        in.downloadStartBlocker = "Another transfer is writing to this folder.";
    });
    // The transfer is finished, but unlike the states further down this one adds no installed copy
    // through setCopies.
    add("ready-not-found", [](ModelPageInputs& in) {
        in.current = transfer({S::Ready{600'001'000'000ULL, 124}}, "/media/Archive/Kimi-K3");
    });
    add("incomplete", [](ModelPageInputs& in) {
        in.current = transfer({S::Incomplete{3, 14'000'000'000ULL}}, "/media/Archive/Kimi-K3");
    });
    // Two separate messages are set, the failed state's own reason and an operation error on the
    // transfer, together with kept files whose destination is missing.
    add("failed", [](ModelPageInputs& in) {
        in.current = transfer({DownloadState::failedUnavailable("The volume was unmounted during the write.")},
                              "/media/Archive/Kimi-K3", keptFiles({Dest::Missing{}}));
        in.current->operationError = "The job is no longer listed.";
    });
    add("resolving",
        [](ModelPageInputs& in) { in.current = transfer({S::ResolvingIndex{}}, "/media/Archive/Kimi-K3"); });
    add("unknown-model", [](ModelPageInputs& in) {
        // Without a catalog entry the page has only the identifier to go by. Its markup makes a
        // mistake visible: a label reading it as rich text would drop the tags and embolden the
        // word.
        in.entry.reset();
        in.modelID = ModelID{"hf:someone/<b>strange</b>"};
    });
    add("two-copies", [=](ModelPageInputs& in) {
        setCopies(in, {verified, spare});
        in.preferredCopy = verified;
        in.hasRuntime = true;
        in.availability = ModelRunAvailability::available;
        RunRecord record;
        record.at = in.now - std::chrono::hours(3);
        record.declaredBudgetBytes = 40'000'000'000ULL;
        // The peak lies 1 GB above the 40 GB declared, unlike the run in the next state, which
        // stays under its budget.
        record.peakFootprintBytes = 41'000'000'000ULL;
        record.secondsPerToken = 2.96;
        record.thermalState = ThermalStateName::fair;
        record.logitsDigest = std::string(64, 'c');
        in.runRecords = {record};
        // This transfer goes into the `transfers` list rather than `current`, and points at the
        // spare copy's folder. Its date is 50 hours back, well before the run recorded 3 hours
        // ago.
        auto earlier = transfer({S::Cancelled{}}, "/media/Spare/Kimi-K3");
        earlier.canForget = true;
        earlier.updatedAt = in.now - std::chrono::hours(50);
        in.transfers = {earlier};
        in.assessment = ModelPageAssessmentFacts{4.2, 9.5, std::string("Archive"), in.now - std::chrono::hours(24 * 9),
                                                 std::string("This drive measured 420 MB/s over USB.")};
    });
    // A small model's run: a fraction of a second per token keeps its decimals.
    add("fast-run", [=](ModelPageInputs& in) {
        setCopies(in, {verified});
        in.preferredCopy = verified;
        in.hasRuntime = true;
        in.availability = ModelRunAvailability::available;
        RunRecord record;
        record.at = in.now - std::chrono::minutes(2);
        record.declaredBudgetBytes = 500'000'000ULL;
        record.peakFootprintBytes = 118'882'304ULL;
        // 19.4 tokens a second is about 0.052 seconds per token, which would read as zero if
        // rounded to whole seconds or to one decimal.
        record.secondsPerToken = 1.0 / 19.4;
        record.thermalState = ThermalStateName::nominal;
        record.logitsDigest = "9a2512a646e1389fc1dcf75c4bd0c8502e2fb71bcf53994555cd908e3c9c9ff2";
        record.budgetRespected = true;
        in.runRecords = {record};
    });
    add("copy-verifying", [=](ModelPageInputs& in) {
        setCopies(in, {verified, spare});
        // The copy being verified is identified by its root path, and the removal blocker below is
        // keyed by the same path, so both must match a copy given to setCopies. The progress
        // counts against that copy's own 120 and 580 GB, not the full 124: 30 of 120 is a quarter.
        in.verificationInFlight = spare.rootPath;
        in.verificationProgress = ArtifactVerificationProgress{30, 120, 150'000'000'000ULL, 580'000'000'000ULL,
                                                               "model-00031-of-00124.safetensors"};
        in.removalBlocker[spare.rootPath] = "Cancel or finish verification before removing this copy.";
    });
    add(
        "about-expanded", [=](ModelPageInputs& in) { setCopies(in, {verified}); },
        [](ModelDetailView& view) { view.page()->setSourceDetailsExpanded(true); });

    // The confirmations, drawn inside the page's gallery rather than as windows of their own.
    const auto dialog = [&](const char* name, std::function<void(ModelDetailView&, const ModelPageInputs&)> request) {
        // All four confirmations start from the same inputs, a verified copy and a cancelled
        // transfer that can be forgotten, so each request finds its subject.
        shots.push_back({name, [verified, request](QVBoxLayout* layout, QWidget* owner) {
                             auto in = seeded();
                             setCopies(in, {verified});
                             in.current = transfer({S::Cancelled{}}, "/media/Archive/Kimi-K3");
                             in.current->canForget = true;
                             auto* view = pageFor(in, owner);
                             // The request comes first because the box is fetched from the view
                             // right after it and used at once; a request must therefore have its
                             // box up by the time it returns.
                             request(*view, in);
                             QMessageBox* box = view->dialog();
                             // Qt::Widget takes away the box's window flags, so it is laid out as
                             // an ordinary child. It now belongs to `owner` instead of the view.
                             box->setParent(owner, Qt::Widget);
                             layout->addWidget(box);
                             // The view was never added to the layout, and as a child of `owner`
                             // it would otherwise be drawn along with the box. It is hidden, not
                             // deleted, so the page that made the box stays alive.
                             view->hide();
                         }});
    };
    dialog("dialog-verify",
           [verified](ModelDetailView& view, const ModelPageInputs&) { view.setPendingFullVerification(verified); });
    dialog("dialog-reverify",
           [](ModelDetailView& view, const ModelPageInputs&) { view.setPendingDownloadVerification(true); });
    dialog("dialog-remove",
           [verified](ModelDetailView& view, const ModelPageInputs&) { view.setPendingRemoval(verified); });
    // Forgetting goes by job, so the identifier is read from the same inputs the page was built
    // with; the transfer must carry one.
    dialog("dialog-forget",
           [](ModelDetailView& view, const ModelPageInputs& in) { view.setPendingForget(*in.current->jobID); });
    return shots;
}

}  // namespace corvane
