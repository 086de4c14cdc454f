/*
 * Answers the storage page by forwarding to the application model and to the installed,
 * assessments and storage objects reached through it, keeping no copy of their data. Each of those
 * three may be null: a query then gives an empty list, false or nothing, and a command does
 * nothing. Construction registers a change callback on the model and on the installed and
 * assessments objects that exist, and destruction hands the tokens back. Commands return nothing,
 * so a caller has to read the state again to see their effect.
 */
#include "ui/storage/AppStorageSettingsSource.hpp"

namespace corvane {

AppStorageSettingsSource::AppStorageSettingsSource(std::shared_ptr<AppModel> model,
                                                   ReadSpotTest::Configuration spotConfiguration)
    : model_(std::move(model)), spotConfiguration_(spotConfiguration) {
    // The callback captures a bare `this`, which is why the destructor must remove it: the model
    // is shared and can outlive this source.
    stateObserver_ = model_->observation().addObserver([this] { notifyChanged(); });
    // Tested once, at construction. The installed models and the assessments have to be in place
    // before this source is built for their changes to be passed on.
    if (model_->installed())
        installedObserver_ = model_->installed()->observation().addObserver([this] { notifyChanged(); });
    if (model_->assessments())
        assessmentsObserver_ = model_->assessments()->observation().addObserver([this] { notifyChanged(); });
}

// Each token goes back to the object that issued it, so installed() and assessments() must still
// return the objects seen by the constructor. The optional tokens record which of the two were
// observed, and `model_` keeps the model alive until the removals are done.
AppStorageSettingsSource::~AppStorageSettingsSource() {
    model_->observation().removeObserver(stateObserver_);
    if (installedObserver_) model_->installed()->observation().removeObserver(*installedObserver_);
    if (assessmentsObserver_) model_->assessments()->observation().removeObserver(*assessmentsObserver_);
}

std::vector<VolumeDescriptor> AppStorageSettingsSource::volumes() const { return model_->volumes.get(); }
std::optional<std::string> AppStorageSettingsSource::volumeError() const { return model_->volumeError.get(); }

std::vector<StorageKey> AppStorageSettingsSource::registeredLocations() const {
    return model_->installed() ? model_->installed()->registeredLocations() : std::vector<StorageKey>{};
}

// Nothing is returned when there is no storage object, which a caller cannot tell apart from a key
// without a bookmark.
std::optional<StorageBookmark> AppStorageSettingsSource::bookmarkRecord(const StorageKey& key) const {
    return model_->storage() ? model_->storage()->bookmark(key) : std::nullopt;
}

std::vector<LocationScan> AppStorageSettingsSource::scannedLocations() const {
    return model_->installed() ? model_->installed()->report().locations : std::vector<LocationScan>{};
}

std::map<std::string, std::string> AppStorageSettingsSource::unrecognizedLocationReasons() const {
    return model_->installed() ? model_->installed()->unrecognizedLocationReasons()
                               : std::map<std::string, std::string>{};
}

// Without installed models there is nothing to scan, so the answer is false.
bool AppStorageSettingsSource::isScanning() const { return model_->installed() && model_->installed()->isScanning(); }

std::optional<std::string> AppStorageSettingsSource::locationError() const {
    return model_->installed() ? model_->installed()->locationError() : std::nullopt;
}

std::optional<StorageSettingsSource::AddOutcome> AppStorageSettingsSource::lastAddOutcome() const {
    return model_->installed() ? model_->installed()->lastAddOutcome() : std::nullopt;
}

std::optional<std::string> AppStorageSettingsSource::visualReviewNotice() const {
    return model_->visualReviewNotice.get();
}

std::optional<VolumeAssessmentReport> AppStorageSettingsSource::report(const std::string& locationPath) {
    return model_->assessments() ? model_->assessments()->reportForLocation(locationPath) : std::nullopt;
}

std::optional<std::string> AppStorageSettingsSource::inFlight() const {
    return model_->assessments() ? model_->assessments()->inFlight() : std::nullopt;
}

std::optional<ReadSpotProgress> AppStorageSettingsSource::progress() const {
    return model_->assessments() ? model_->assessments()->progress() : std::nullopt;
}

std::optional<std::string> AppStorageSettingsSource::startError() const {
    return model_->assessments() ? model_->assessments()->startError() : std::nullopt;
}

void AppStorageSettingsSource::refreshVolumes() { model_->refreshVolumes(); }

void AppStorageSettingsSource::rescan() {
    if (model_->installed()) model_->installed()->rescan();
}

void AppStorageSettingsSource::reloadReports(const std::vector<std::string>& locationPaths) {
    if (model_->assessments()) model_->assessments()->reloadReports(locationPaths);
}

void AppStorageSettingsSource::forgetLocation(const StorageKey& key) {
    if (model_->storage()) model_->storage()->forgetLocation(key);
}

// Sets a freshly generated random token on each call, so the new one differs in practice from any
// token set before.
void AppStorageSettingsSource::renewLocationToken() {
    if (model_->installed()) model_->installed()->setLocationObservationToken(Uuid::random());
}

void AppStorageSettingsSource::setLocationError(std::optional<std::string> error) {
    if (model_->installed()) model_->installed()->setLocationError(std::move(error));
}

void AppStorageSettingsSource::setLastAddOutcome(std::optional<AddOutcome> outcome) {
    if (model_->installed()) model_->installed()->setLastAddOutcome(std::move(outcome));
}

void AppStorageSettingsSource::addLocation(const std::string& folderPath) {
    if (model_->installed()) model_->installed()->addLocation(folderPath);
}

void AppStorageSettingsSource::forgetReport(const std::string& locationPath) {
    if (model_->assessments()) model_->assessments()->forget(locationPath);
}

// Either link can be null: there may be no assessments object, or one with no task. Cancelling
// when nothing is being measured is therefore harmless and does nothing.
void AppStorageSettingsSource::cancelMeasurement() {
    if (model_->assessments() && model_->assessments()->task()) model_->assessments()->task()->cancel();
}

// This goes through the model itself, not assessments(), so no null test is made here.
void AppStorageSettingsSource::assessVolume(const StorageKey& key) { model_->assessVolume(key); }

void AppStorageSettingsSource::showModels() { model_->openSettings(AppModel::SettingsSection::models); }

}  // namespace corvane
