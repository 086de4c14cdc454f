// The model page's widgets offscreen: section order, each button's recorded call, the four
// confirmations and their dismissals, coalesced refreshes, the reconciliation and in-place updates.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVText.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/model-page/ModelDetailView.hpp"
#include "ui/model-page/ModelTransferBlockView.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/testing/FakeModelPageSource.hpp"
#include "ui/testing/ModelPageBuilders.hpp"

namespace corvane {
namespace {

using namespace model_page_testing;
using S = DownloadState;
using V = ArtifactVerification;
using P = ModelPageSection;

// One fake source is shared by the test and the page. A test edits source->state directly and
// later reads source->calls. The callbacks passed to the view capture this fixture's address, so
// it has to stay where it is once open() has run.
struct ModelPageWidgetFixture {
    std::shared_ptr<FakeModelPageSource> source = std::make_shared<FakeModelPageSource>();
    std::unique_ptr<ModelDetailView> view;
    int dismissed = 0;
    int detailsShown = 0;

    // The state starts from the builder's inputs(), so a test changes only the fields it cares
    // about, and does so before open() if the first layout should show them.
    ModelPageWidgetFixture() { source->state = inputs(); }

    // Builds and shows the page from whatever source->state holds at that moment. It returns a
    // reference into the view member, which dangles once view is reset or replaced.
    ModelDetailView& open() {
        ModelDetailView::Options options;
        options.dismiss = [this] { ++dismissed; };
        options.showTransferDetails = [this] { ++detailsShown; };
        // A plain sheet whose start button reports the start, as the real picker does.
        options.destinationSheet = [](const ModelID&, std::function<void()> onStarted, QWidget* parent) {
            // The dialog belongs to the parent it is given, so nothing here deletes it. The
            // button's object name is the handle DestinationSheetClosesOnStartAndOnDismissal uses
            // to press it.
            auto* sheet = new QDialog(parent);
            auto* start = new QPushButton(QStringLiteral("Start download"), sheet);
            start->setObjectName(QStringLiteral("start-download"));
            QObject::connect(start, &QPushButton::clicked, sheet, [onStarted] { onStarted(); });
            return sheet;
        };
        view = std::make_unique<ModelDetailView>(source, source->state.modelID, options);
        view->resize(900, 1400);
        view->show();
        // Settling comes before the calls are cleared, so that work queued by showing the page is
        // recorded now and thrown away. The other way round, it could land in the list a test
        // compares.
        settle();
        // Showing the page reconciles its kept files; the tests look at what the buttons do.
        source->calls.clear();
        return *view;
    }
    // Edits the state, announces it, then runs the event loop once, because a notification only
    // queues the refresh. Each call therefore gives the page a refresh of its own, while several
    // bare notify() calls before an event loop turn collapse into one.
    void change(const std::function<void(ModelPageInputs&)>& edit) {
        edit(source->state);
        source->notify();
        QCoreApplication::processEvents();
    }
    // Looks a child up by object name and type, with CVButton as the default type. It returns null
    // when nothing matches, and view must already exist, so call open() first.
    template <typename Widget = CVButton>
    Widget* find(const char* name) const {
        return view->findChild<Widget*>(name);
    }
    // A failed ASSERT leaves only this helper: the failure is recorded but the calling test
    // carries on. The enabled check matters because Qt ignores click() on a disabled button, which
    // would otherwise show up only as a missing call.
    void click(const char* name) {
        auto* control = find(name);
        ASSERT_NE(control, nullptr) << name;
        ASSERT_TRUE(control->isEnabled()) << name;
        control->click();
    }
    void settle() {
        // Handling one event may post another, so a few turns are taken. Deferred deletes are sent
        // explicitly because processEvents() does not deliver them outside a running event loop.
        // Without that, closed dialogs would stay among the view's children.
        for (int turn = 0; turn < 3; ++turn) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

struct ModelPageWidgetOrderCase {
    const char* name;
    // Runs on the state before the page is opened, so the sections come from the first layout and
    // not from an update.
    std::function<void(ModelPageInputs&)> arrange;
    std::vector<ModelPageSection> sections;
};

TEST(ModelPageWidgets, SectionOrder) {
    const auto one = copy("/media/Archive/kimi", V::fullyVerified);
    const auto two = copy("/media/Spare/kimi", V::unverified);
    const std::vector<ModelPageWidgetOrderCase> cases = {
        {"unknown model", [](ModelPageInputs& in) { in.entry.reset(); }, {P::unknownModel}},
        {"unrecognised layout",
         [](ModelPageInputs& in) { in.entry->descriptor.layout = ArtifactLayout::unrecognized; },
         {P::header, P::unsupportedNote, P::about}},
        {"one copy", [&](ModelPageInputs& in) { setCopies(in, {one}); }, {P::header, P::copies, P::about}},
        {"two copies",
         [&](ModelPageInputs& in) {
             setCopies(in, {one, two});
         },
         {P::header, P::copies, P::about}},
        {"runtime without records",
         [&](ModelPageInputs& in) {
             setCopies(in, {one});
             in.hasRuntime = true;
         },
         {P::header, P::copies, P::about, P::memory}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ModelPageWidgetFixture fixture;
        item.arrange(fixture.source->state);
        auto& view = fixture.open();
        // Vector equality checks the order as well as the members, so an extra, missing or swapped
        // section fails the case.
        EXPECT_EQ(view.page()->shownSections(), item.sections);
        for (const auto section : item.sections) EXPECT_NE(view.page()->sectionWidget(section), nullptr);
    }
    // The unknown model is opened again to look past the section list: its entry is gone, so the
    // title has to come from the model ID, and the back button still has to reach the dismiss
    // callback.
    ModelPageWidgetFixture unknown;
    unknown.source->state.entry.reset();
    auto& view = unknown.open();
    EXPECT_NE(view.findChild<EmptyStateView*>(), nullptr);
    EXPECT_EQ(view.columnHeader()->titleLabel()->text(), "kimi-k3") << "the header shows the raw identity";
    view.columnHeader()->backButton()->click();
    EXPECT_EQ(unknown.dismissed, 1);
}

// The header says what verification checked: beside a record made on this machine (the sample) it
// claims no published digest, as the copy's own line below it does not.
TEST(ModelPageWidgets, TheHeaderNamesTheRecordTheCopyWasCheckedAgainst) {
    const auto verified = copy("/media/Archive/kimi", V::fullyVerified);
    // The first pass has no local record and must claim the published digest. The second names a
    // local record and must cite it, with the words "published digest" absent.
    for (const std::optional<std::string>& record :
         {std::optional<std::string>(), std::optional<std::string>("the sample folder's own record")}) {
        ModelPageWidgetFixture fixture;
        setCopies(fixture.source->state, {verified});
        fixture.source->state.localDigestRecord = record;
        fixture.open();
        auto* status = fixture.find<CVText>("model-page-status");
        ASSERT_NE(status, nullptr);
        const std::string text = status->text().toStdString();
        if (record) {
            EXPECT_EQ(text.find("published digest"), std::string::npos) << text;
            EXPECT_NE(text.find("the digests in " + *record + ", made on this machine."), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("Every file matches its published digest."), std::string::npos) << text;
        }
    }
}

// A run of a small model takes a fraction of a second per token: the page keeps its decimals
// rather than reading 0.0, in the About facts and in the runs table.
TEST(ModelPageWidgets, ALastRunUnderASecondPerTokenKeepsItsFigure) {
    ModelPageWidgetFixture fixture;
    RunRecord record;
    record.model = fixture.source->state.modelID;
    // 1 / 19.4 is about 0.0515 seconds, which two decimals show as 0.05.
    record.secondsPerToken = 1.0 / 19.4;
    record.peakFootprintBytes = 118'882'304;
    record.declaredBudgetBytes = 536'870'912;
    record.logitsDigest = std::string(64, 'a');
    fixture.source->state.runRecords = {record};
    // The runs table needs both a runtime and records: the "runtime without records" case in
    // SectionOrder gets no section for it.
    fixture.source->state.hasRuntime = true;
    fixture.open();
    std::vector<std::string> texts;
    for (const auto* label : fixture.view->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    // Compares whole label texts, not substrings. That is why "0.05" can only be met by a label
    // holding just that figure, and not by the longer "0.05 s per token, peak ..." sentence.
    const auto has = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    EXPECT_TRUE(has("0.05 s per token, peak " + CVFormat::bytes(118'882'304)));
    EXPECT_TRUE(has("0.05")) << "the runs table's s/token cell";
    EXPECT_FALSE(has("0.0 s per token, peak " + CVFormat::bytes(118'882'304)));
}

struct ModelPageButtonCase {
    const char* name;
    std::function<void(ModelPageInputs&)> arrange;
    const char* button;
    // The job's ID exists only once the case's arrange step has built the transfer, so the table
    // holds a marker and the test fills it in after the click.
    std::string call;  // with "<job>" for the current job
};

TEST(ModelPageWidgets, ButtonsRecordTheirCalls) {
    const auto verified = copy("/media/Archive/kimi", V::fullyVerified);
    const std::vector<ModelPageButtonCase> cases = {
        {"pause", [](ModelPageInputs& in) { in.current = transfer({S::Active{}}); }, "model-page-pause", "pause <job>"},
        {"resume", [](ModelPageInputs& in) { in.current = transfer({S::Paused{}}); }, "model-page-resume",
         "resume <job>"},
        {"cancel while paused", [](ModelPageInputs& in) { in.current = transfer({S::Paused{}}); }, "model-page-cancel",
         "cancel <job>"},
        {"cancel the closing check",
         [](ModelPageInputs& in) {
             // Pressing cancel during the closing check is expected as "cancel check", a different
             // call from the plain "cancel" of the paused case. The task flag set on the next line
             // is part of what tells the page such a check is running.
             in.current = transfer({S::Verifying{{VerificationPhase::FileDigests{}}, {}}});
             in.current->hasVerificationTask = true;
         },
         "model-page-cancel-verification", "cancel check <job>"},
        {"new chat",
         [&](ModelPageInputs& in) {
             setCopies(in, {verified});
             in.preferredCopy = verified;
             in.hasRuntime = true;
             in.availability = ModelRunAvailability::available;
         },
         "model-page-new-chat", "new chat kimi-k3"},
        {"spot check", [&](ModelPageInputs& in) { setCopies(in, {verified}); }, "copy-spot-check",
         "verify spot /media/Archive/kimi"},
        {"reveal a copy", [&](ModelPageInputs& in) { setCopies(in, {verified}); }, "copy-reveal",
         "reveal /media/Archive/kimi"},
        {"reveal a transfer", [](ModelPageInputs& in) { in.current = transfer({S::Active{}}, "/media/Archive/dl"); },
         "transfer-reveal", "reveal /media/Archive/dl"},
        {"open the hub", [](ModelPageInputs&) {}, "about-source",
         "open https://huggingface.co/moonshotai/Kimi-K3/tree/" + std::string(40, 'a')},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ModelPageWidgetFixture fixture;
        item.arrange(fixture.source->state);
        fixture.open();
        fixture.click(item.button);
        // A button may queue its call instead of making it inside the click, so the list is read
        // only after the loop has run.
        fixture.settle();
        std::string expected = item.call;
        // "<job>" is five characters long, hence the 5 in the replacement: in "pause <job>" it
        // starts at index 6 and the ID takes its place. Cases without the marker, such as "open
        // the hub", skip this, which also keeps them from dereferencing a current transfer they
        // never set.
        if (const auto at = expected.find("<job>"); at != std::string::npos)
            expected.replace(at, 5, fixture.source->state.current->jobID->text());
        // The whole list is compared, so a second or stray call fails as surely as a missing one.
        EXPECT_EQ(fixture.source->calls, std::vector<std::string>{expected});
    }
    // These two buttons make no call on the source. One goes to the showTransferDetails callback
    // and the other only flips the page's own expanded state, so they are checked apart from the
    // table.
    ModelPageWidgetFixture details;
    details.source->state.current = transfer({S::Active{}});
    details.open();
    details.click("transfer-details");
    EXPECT_EQ(details.detailsShown, 1);
    details.click("about-toggle");
    details.settle();
    EXPECT_TRUE(details.view->page()->sourceDetailsExpanded());
    EXPECT_EQ(details.find("about-toggle")->text(), "Fewer details");
}

// One row for each confirmation, shared by the confirming, dismissing and Return tests. A row
// added here is run by the first two without further changes, but it also needs its button or
// state in arrangeModelPageDialogs.
struct ModelPageDialogCase {
    const char* name;
    // Brings the dialog up. Three rows click a button on the page; the download row sets the
    // pending value directly, which must open the dialog just the same.
    std::function<void(ModelPageWidgetFixture&)> request;
    // Reads the value the view holds while its question is open. It has to become false or empty
    // on every way out of the dialog.
    std::function<bool(const ModelDetailView&)> pending;
    std::string title;
    std::string call;
};

// The paths in the expected calls must match those in arrangeModelPageDialogs, since the calls are
// compared as whole strings.
std::vector<ModelPageDialogCase> modelPageDialogCases() {
    const auto artifact = copy("/media/Archive/kimi", V::unverified);
    return {
        {"verify every file", [](ModelPageWidgetFixture& f) { f.click("copy-verify"); },
         [](const ModelDetailView& v) { return v.pendingFullVerification().has_value(); }, "Verify every file?",
         "verify full /media/Archive/kimi"},
        {"re-verify the download", [](ModelPageWidgetFixture& f) { f.view->setPendingDownloadVerification(true); },
         [](const ModelDetailView& v) { return v.pendingDownloadVerification(); }, "Re-verify downloaded files?",
         "reverify <job>"},
        {"remove a copy", [](ModelPageWidgetFixture& f) { f.click("copy-remove"); },
         [](const ModelDetailView& v) { return v.pendingRemoval().has_value(); }, "Permanently remove this copy?",
         "remove /media/Archive/kimi"},
        {"forget a transfer", [](ModelPageWidgetFixture& f) { f.click("earlier-forget"); },
         [](const ModelDetailView& v) { return v.pendingForget().has_value(); }, "Forget this transfer?",
         "forget <earlier>"},
    };
}

// Sets up one state in which all four dialogs can be requested: an unverified copy to verify or
// remove, a ready download to verify again, and an earlier cancelled transfer to forget.
void arrangeModelPageDialogs(ModelPageWidgetFixture& fixture) {
    const auto artifact = copy("/media/Archive/kimi", V::unverified);
    setCopies(fixture.source->state, {artifact});
    fixture.source->state.current = transfer({S::Ready{}});
    auto earlier = transfer({S::Cancelled{}}, "/media/Archive/old");
    earlier.canForget = true;
    // The earlier transfer must stay first, because modelPageExpectedCall takes the forgotten
    // job's ID from the front of this list.
    fixture.source->state.transfers = {earlier, *fixture.source->state.current};
}

// Takes the template by value and fills in the real IDs. The lengths 5 and 9 are those of "<job>"
// and "<earlier>", so "forget <earlier>" keeps its first seven characters and ends in the ID. The
// transfers are touched only if their marker is present.
std::string modelPageExpectedCall(const ModelPageWidgetFixture& fixture, std::string call) {
    if (const auto at = call.find("<job>"); at != std::string::npos)
        call.replace(at, 5, fixture.source->state.current->jobID->text());
    if (const auto at = call.find("<earlier>"); at != std::string::npos)
        call.replace(at, 9, fixture.source->state.transfers.front().jobID->text());
    return call;
}

TEST(ModelPageWidgets, ConfirmingClosesTheDialogBeforeTheCall) {
    for (const auto& item : modelPageDialogCases()) {
        SCOPED_TRACE(item.name);
        ModelPageWidgetFixture fixture;
        arrangeModelPageDialogs(fixture);
        auto& view = fixture.open();
        item.request(fixture);
        QMessageBox* dialog = view.dialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowTitle().toStdString(), item.title);
        EXPECT_EQ(dialog->text().toStdString(), item.title) << "the title is repeated in the text";
        EXPECT_TRUE(item.pending(view));
        // Starts as true so that a call that never arrives leaves it true and fails the test. Only
        // a call made while the view has no dialog can turn it false.
        bool dialogOpenAtCall = true;
        fixture.source->onCall = [&](const std::string&) { dialogOpenAtCall = view.dialog() != nullptr; };
        dialog->findChild<QPushButton*>("confirm")->click();
        // Checked before settling: the pending value must be gone as soon as the click returns,
        // not some event turns later.
        EXPECT_FALSE(item.pending(view));
        fixture.settle();
        EXPECT_FALSE(dialogOpenAtCall);
        EXPECT_EQ(fixture.source->calls, std::vector<std::string>{modelPageExpectedCall(fixture, item.call)});
    }
}

// The trace message prints these as numbers, so "dismissed by 1" means Escape.
enum class ModelPageDismissal { cancelButton, escape, close };

TEST(ModelPageWidgets, EveryDismissalClearsThePendingValue) {
    // Three dismissals by four dialogs give twelve runs, each with a fresh fixture so that no
    // pending value or recorded call carries over.
    for (const auto dismissal :
         {ModelPageDismissal::cancelButton, ModelPageDismissal::escape, ModelPageDismissal::close}) {
        for (const auto& item : modelPageDialogCases()) {
            SCOPED_TRACE(std::string(item.name) + " dismissed by " + std::to_string(static_cast<int>(dismissal)));
            ModelPageWidgetFixture fixture;
            arrangeModelPageDialogs(fixture);
            auto& view = fixture.open();
            item.request(fixture);
            QMessageBox* dialog = view.dialog();
            ASSERT_NE(dialog, nullptr);
            switch (dismissal) {
                case ModelPageDismissal::cancelButton:
                    dialog->findChild<QPushButton*>("cancel")->click();
                    break;
                case ModelPageDismissal::escape:
                    QTest::keyClick(dialog, Qt::Key_Escape);
                    break;
                case ModelPageDismissal::close:
                    dialog->close();
                    break;
            }
            // A closed dialog may be deleted here, so the local pointer is not used again; the
            // check below asks the view instead.
            fixture.settle();
            EXPECT_FALSE(item.pending(view));
            EXPECT_EQ(view.dialog(), nullptr);
            EXPECT_TRUE(fixture.source->calls.empty());
        }
    }
}

TEST(ModelPageWidgets, ReturnRemovesAndForgetsNothing) {
    for (const auto& item : modelPageDialogCases()) {
        const std::string name = item.name;
        // Picks the two destructive rows by name. The strings must equal those in
        // modelPageDialogCases, because a renamed row would be passed over without a failure.
        if (name != "remove a copy" && name != "forget a transfer") continue;
        SCOPED_TRACE(name);
        ModelPageWidgetFixture fixture;
        arrangeModelPageDialogs(fixture);
        auto& view = fixture.open();
        item.request(fixture);
        QMessageBox* dialog = view.dialog();
        ASSERT_NE(dialog, nullptr);
        // Return presses a dialog's default button, so having Cancel as the default is what makes
        // a stray Return harmless. The key press below confirms it by its effect.
        EXPECT_EQ(dialog->defaultButton()->objectName(), "cancel");
        QTest::keyClick(dialog, Qt::Key_Return);
        fixture.settle();
        EXPECT_TRUE(fixture.source->calls.empty());
        EXPECT_FALSE(item.pending(view));
    }
}

TEST(ModelPageWidgets, ForgetRefusalShowsAsWarning) {
    ModelPageWidgetFixture fixture;
    arrangeModelPageDialogs(fixture);
    // Replaces the ready download with a cancelled one that may be forgotten, so the current
    // transfer's own "transfer-forget" button is used here and not "earlier-forget".
    fixture.source->state.current = transfer({S::Cancelled{}}, "/media/Archive/now");
    fixture.source->state.current->canForget = true;
    // Makes the fake source turn the request down with this sentence, which the page must keep and
    // show word for word.
    fixture.source->forgetRefusal = "This transfer is still running.";
    auto& view = fixture.open();
    fixture.click("transfer-forget");
    ASSERT_NE(view.dialog(), nullptr);
    EXPECT_NE(view.dialog()->informativeText().toStdString().find("/media/Archive/now"), std::string::npos);
    view.dialog()->findChild<QPushButton*>("confirm")->click();
    fixture.settle();
    EXPECT_EQ(view.forgetWarning(), "This transfer is still running.");
    bool shown = false;
    // One matching label is enough, but it has to be visible and plain text: the sentence comes
    // from the source and must not be read as markup.
    for (auto* label : view.findChildren<QLabel*>())
        shown = shown || (label->isVisible() && label->text() == "This transfer is still running." &&
                          label->textFormat() == Qt::PlainText);
    EXPECT_TRUE(shown) << "the refusal shows in the transfer section";
}

TEST(ModelPageWidgets, RefusedVerificationShowsTheSentence) {
    ModelPageWidgetFixture fixture;
    setCopies(fixture.source->state, {copy("/media/Archive/kimi", V::unverified)});
    // The refusal is set before opening, and the sentence is expected in the copy's own outcome
    // line, where a result would appear.
    fixture.source->verificationRefusal = "Another verification is running.";
    fixture.open();
    fixture.click("copy-spot-check");
    fixture.settle();
    auto* outcome = fixture.find<CVText>("copy-verification-outcome");
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->text(), "Another verification is running.");
}

TEST(ModelPageWidgets, CancelVerificationChecksTheCopyAtClickTime) {
    ModelPageWidgetFixture fixture;
    setCopies(fixture.source->state, {copy("/media/Archive/kimi", V::unverified)});
    // Marks this copy as the one being verified, which is what puts a cancel button on its row.
    fixture.source->state.verificationInFlight = "/media/Archive/kimi";
    fixture.open();
    auto* cancel = fixture.find("copy-cancel-verification");
    ASSERT_NE(cancel, nullptr);
    // Without a notification the button stays on screen although another copy is now being
    // verified. The click must compare the live state with its own copy and do nothing, or it
    // would stop the wrong verification.
    fixture.source->state.verificationInFlight = "/media/Spare/other";  // changed, not yet notified
    cancel->click();
    EXPECT_TRUE(fixture.source->calls.empty());
    // With the path matching again, the same button works. The call is expected straight after the
    // click, with no event turn in between.
    fixture.source->state.verificationInFlight = "/media/Archive/kimi";
    cancel->click();
    EXPECT_EQ(fixture.source->calls, std::vector<std::string>{"cancel verification /media/Archive/kimi"});
}

TEST(ModelPageWidgets, ProgressUpdatesInPlaceWithoutReconciling) {
    ModelPageWidgetFixture fixture;
    ProgressSnapshot progress = snapshot(1, 10, 1e6, 1'000'000'000);
    fixture.source->state.current = transfer({S::Active{progress}}, "/media/Archive/k");
    auto& view = fixture.open();
    // Kept as the base for the later counts: unchanged after progress, one more after the pause,
    // two more after hiding and showing.
    const int runs = view.model()->reconciliationRuns();
    EXPECT_EQ(runs, 1) << "shown once: one reconciliation";
    EXPECT_EQ(fixture.source->reconciliations.size(), 1u);
    auto before = view.findChildren<QWidget*>();
    // Sorting puts the pointers in an order of their own, so the comparison asks whether these are
    // the same widget objects, regardless of child order. A page that rebuilt equal-looking
    // widgets would still fail.
    std::sort(before.begin(), before.end());
    // change() runs the event loop each time, so the page goes through separate refreshes and not
    // one merged refresh at the end.
    for (int event = 0; event < 100; ++event) {
        fixture.change([&](ModelPageInputs& in) {
            // progress lives outside the loop and is captured by reference, so it accumulates: 100
            // steps of 5,000,000 bytes make the 500,000,000 expected in the headline.
            progress.verifiedBytes += 5'000'000;
            in.current->state = {S::Active{progress}};
        });
    }
    // Lets deferred deletes finish before the second list is taken, so that a widget replaced
    // along the way would show up as a difference.
    fixture.settle();
    auto after = view.findChildren<QWidget*>();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after) << "no widget was built or removed";
    EXPECT_EQ(view.model()->reconciliationRuns(), runs);
    EXPECT_EQ(fixture.source->reconciliations.size(), 1u);
    auto* block = view.findChild<ModelTransferBlockView*>("model-page-transfer-block");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->block().headline, CVFormat::bytes(500'000'000));

    // Going from active to paused changes the status phrase and not just the figures, which is the
    // kind of change that does start a new reconciliation.
    fixture.change([](ModelPageInputs& in) { in.current->state = {S::Paused{}}; });
    EXPECT_EQ(view.model()->reconciliationRuns(), runs + 1) << "a new status phrase reconciles again";
    view.hide();
    // The last entry is the run started by the pause, so this is the one that hiding has to
    // cancel.
    EXPECT_TRUE(fixture.source->reconciliations.back()->isCancelled()) << "hiding cancels the reconciliation";
    view.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.model()->reconciliationRuns(), runs + 2) << "showing again reconciles again";
}

TEST(ModelPageWidgets, NotificationsCoalesceIntoOneRefresh) {
    ModelPageWidgetFixture fixture;
    auto& view = fixture.open();
    // The spy is attached after open(), so signals sent while the page was being built are not
    // counted.
    QSignalSpy spy(view.model(), &ModelPageModel::changed);
    for (int count = 0; count < 10; ++count) {
        // The text differs on each pass, so every notification carries a real change and the
        // single signal cannot be explained by equal states being skipped.
        fixture.source->state.downloadStartBlocker = "Busy " + std::to_string(count) + ".";
        fixture.source->notify();
    }
    // No signal may come from inside notify() itself; the one refresh waits for the event loop.
    EXPECT_EQ(spy.count(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1);
}

TEST(ModelPageWidgets, PageDestroyedWithATaskQueued) {
    ModelPageWidgetFixture fixture;
    fixture.source->state.current = transfer({S::Active{}});
    fixture.open();
    fixture.click("model-page-pause");
    // The page goes away before the event loop has run since the click, so any work the click
    // queued must not depend on the page still being there.
    fixture.view.reset();
    // The page must have withdrawn its observer on destruction, or a later notify() would call
    // into a destroyed object.
    EXPECT_EQ(fixture.source->liveObservers(), 0u);
    fixture.settle();
    // The pause still reaches the source exactly once: an action the user has taken is not lost
    // with the page. The source outlives the view, so its state can still supply the ID.
    EXPECT_EQ(fixture.source->calls, std::vector<std::string>{"pause " + fixture.source->state.current->jobID->text()});
}

TEST(ModelPageWidgets, DestinationSheetClosesOnStartAndOnDismissal) {
    ModelPageWidgetFixture fixture;
    auto& view = fixture.open();
    fixture.click("model-page-download");
    ASSERT_TRUE(view.showingDestination());
    ASSERT_NE(view.destinationSheet(), nullptr);
    auto* start = view.destinationSheet()->findChild<QPushButton*>(QStringLiteral("start-download"));
    ASSERT_NE(start, nullptr);
    // The click runs onStarted, which the page supplied when it asked for the sheet. The flag must
    // drop at once, before any events are handled.
    start->click();
    EXPECT_FALSE(view.showingDestination());
    // Gives the first sheet the chance to be deleted before the second is requested, so the
    // pointer read next belongs to the new one.
    fixture.settle();
    fixture.click("model-page-download");
    ASSERT_NE(view.destinationSheet(), nullptr);
    // reject() is also what QDialog does on Escape, so this covers leaving the sheet without
    // starting anything.
    view.destinationSheet()->reject();
    EXPECT_FALSE(view.showingDestination());
}

TEST(ModelPageWidgets, WithoutASheetDownloadPresentsNothing) {
    ModelPageWidgetFixture fixture;
    fixture.source->state = inputs();
    // Built by hand because open() always supplies a destination sheet, while this test needs
    // options that have none.
    fixture.view =
        std::make_unique<ModelDetailView>(fixture.source, fixture.source->state.modelID, ModelDetailView::Options{});
    fixture.view->show();
    fixture.settle();
    fixture.click("model-page-download");
    // The flag must not be set when there is no sheet, as no sheet would ever close and clear it
    // again.
    EXPECT_FALSE(fixture.view->showingDestination()) << "no sheet is waiting to be closed";
    EXPECT_EQ(fixture.view->destinationSheet(), nullptr);
}

TEST(ModelPageWidgets, OutsideTextStaysPlainAndLongPathsShorten) {
    ModelPageWidgetFixture fixture;
    // A single run of 10,007 characters with no spaces, so word wrapping cannot hide a failure to
    // shorten it.
    const std::string longPath = "/media/" + std::string(10'000, 'x');
    fixture.source->state.entry->descriptor.displayName = "<b>Kimi</b>\nK3";
    fixture.source->state.current = transfer({S::Cancelled{}}, longPath);
    fixture.source->state.current->operationError = "<i>failed</i> & <a href='x'>link</a>";
    auto& view = fixture.open();
    bool sawName = false;
    bool sawError = false;
    // text() returns the raw string whether or not it is drawn as markup, so the format has to be
    // checked too. QLabel's default format guesses, and would treat these strings as rich text.
    for (auto* label : view.findChildren<QLabel*>()) {
        // The error's raw text sits behind the card's disclosure: hidden, but never markup either.
        if (label->text() == "<i>failed</i> & <a href='x'>link</a>") sawError = label->textFormat() == Qt::PlainText;
        // Must stay below the error check, since that label is hidden; the name and length checks
        // apply only to what is on screen.
        if (!label->isVisible()) continue;
        if (label->text() == "<b>Kimi</b>\nK3") sawName = label->textFormat() == Qt::PlainText;
        EXPECT_LT(label->text().size(), 1000) << "a long path is shortened where it is shown";
    }
    // These flags also fail the test if a label is never found, which the loop alone would let
    // pass.
    EXPECT_TRUE(sawName);
    EXPECT_TRUE(sawError);
    // 900 is the width open() gives the view. An unshortened path would push the minimum width
    // past it and force the page wider than its window.
    EXPECT_LT(view.page()->minimumSizeHint().width(), 900);
}

}  // namespace
}  // namespace corvane
