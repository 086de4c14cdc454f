#include "run-control/traces/RunTraceRecorder.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/process/ProcessMemory.hpp"
#include "run-control/traces/TraceFileWrite.hpp"

namespace corvane {

namespace {

// Same-second names of one conversation tried before giving up on a trace for the turn.
constexpr int maximumNameSuffix = 999;

std::string basicTimeText(SystemTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace

SerialQueue& runTraceHeartbeatQueue() {
    // Created on first use and kept for the life of the process: timers of recorders still alive
    // at exit keep pointing at it.
    static SerialQueue* const queue =
        new SerialQueue("oxel.tavernicolan.corvane.run-trace-heartbeat", QoSClass::utility);
    return *queue;
}

SerialQueue& runTraceWriterQueue() {
    // Created on first use and kept for the life of the process, like the heartbeat queue: a turn
    // neither starts a writer thread nor joins the previous turn's.
    static SerialQueue* const queue = new SerialQueue("oxel.tavernicolan.corvane.run-trace-writer", QoSClass::utility);
    return *queue;
}

RunTraceRecorder::Readings RunTraceRecorder::Readings::system() {
    Readings readings;
    readings.memory = []() -> std::optional<MemoryReading> {
        const auto status = readProcessStatus();
        if (!status) return std::nullopt;
        const auto footprint = status->footprintBytes();
        if (!footprint) return std::nullopt;
        return MemoryReading{*footprint, status->residentBytes.value_or(0), std::nullopt};
    };
    // Linux keeps no per-process count of compressed memory.
    readings.compressed = []() -> std::optional<std::uint64_t> { return std::nullopt; };
    readings.now = [] { return std::chrono::system_clock::now(); };
    return readings;
}

bool RunTraceRecorder::appendAndSync(int descriptor, std::string_view bytes) {
    if (!appendAllBytes(descriptor, bytes)) return false;
    while (::fdatasync(descriptor) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

std::string RunTraceRecorder::fileName(const Uuid& conversation, SystemTime start) {
    return conversation.text() + "-" + basicTimeText(start) + std::string(traceSuffix);
}

std::shared_ptr<RunTraceRecorder> RunTraceRecorder::make(const std::string& directory, const Uuid& conversation,
                                                         SystemTime start, bool recordsTokenIDs, Options options) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory, error)) return nullptr;

    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return nullptr;
    const std::string plain = fileName(conversation, start);
    const std::string stem = plain.substr(0, plain.size() - traceSuffix.size());
    std::string name = plain;
    int descriptor = -1;
    for (int suffix = 0; suffix <= maximumNameSuffix; ++suffix) {
        if (suffix > 0) name = stem + "_" + std::to_string(suffix) + std::string(traceSuffix);
        descriptor = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (descriptor >= 0 || errno != EEXIST) break;
    }
    ::close(folder);
    if (descriptor < 0) return nullptr;
    return std::shared_ptr<RunTraceRecorder>(
        new RunTraceRecorder(directory, name, descriptor, recordsTokenIDs, std::move(options)));
}

std::shared_ptr<RunTraceRecorder> RunTraceRecorder::make(const std::string& directory, const Uuid& conversation,
                                                         SystemTime start, bool recordsTokenIDs) {
    return make(directory, conversation, start, recordsTokenIDs, Options{});
}

RunTraceRecorder::RunTraceRecorder(const std::string& directory, const std::string& name, int descriptor,
                                   bool recordsTokenIDs, Options options)
    : path_(directory + "/" + name),
      recordsTokenIDs_(recordsTokenIDs),
      options_(std::move(options)),
      descriptor_(descriptor),
      heartbeatStartedAt_(options_.readings.now()),
      writer_(runTraceWriterQueue()) {
    // The folder's upkeep runs on the writer, off the caller's path, and before any line: the
    // oldest traces go and the folder is flushed once, so the new entry (and the removals) survive
    // a crash before the first line is made durable.
    writer_.async([directory, name] {
        prune(directory, keptTraceCount, name);
        const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return;
        (void)::fsync(folder);
        ::close(folder);
    });
}

RunTraceRecorder::~RunTraceRecorder() {
    stopHeartbeat();
    {
        std::lock_guard guard(lock_);
        accepting_ = false;
        closeRequested_ = true;
        queueDrainLocked();
    }
    // Waits until the writer has run what is queued (the lines already accepted, then the close):
    // its work points at this recorder.
    writer_.sync([] {});
}

void RunTraceRecorder::writeLine(RunTraceLine line) {
    std::lock_guard guard(lock_);
    if (!accepting_) return;
    pending_.push_back(std::move(line));
    queueDrainLocked();
}

void RunTraceRecorder::queueDrainLocked() {
    if (drainQueued_) return;
    drainQueued_ = true;
    writer_.async([this] { drainOnQueue(); });
}

void RunTraceRecorder::drainOnQueue() {
    std::vector<RunTraceLine> lines;
    bool close = false;
    {
        std::lock_guard guard(lock_);
        lines.swap(pending_);
        close = closeRequested_;
        drainQueued_ = false;
    }
    if (descriptor_ >= 0 && !lines.empty()) {
        // The lines that queued while the last sync ran go out together, in order, with one sync:
        // a slow disk costs the writer one sync per batch, not per line.
        std::string batch;
        for (const auto& line : lines) {
            if (auto text = encodeTraceLine(line)) {
                batch += *text;
                batch.push_back('\n');
            }
        }
        if (!batch.empty() && !options_.writer(descriptor_, batch)) {
            {
                std::lock_guard guard(lock_);
                accepting_ = false;
                pending_.clear();
            }
            close = true;
        }
    }
    if (close) closeOnQueue();
}

void RunTraceRecorder::closeOnQueue() {
    if (descriptor_ < 0) return;
    (void)::close(descriptor_);
    descriptor_ = -1;
}

void RunTraceRecorder::stopHeartbeat() {
    std::unique_ptr<TimerSource> timer;
    {
        std::lock_guard guard(basisLock_);
        timer = std::move(heartbeat_);
    }
    // Waits for a tick under way: it has queued its sample (or found the trace closed) by then.
    if (timer) timer->cancel();
}

void RunTraceRecorder::finish(End end) {
    stopHeartbeat();
    std::lock_guard guard(lock_);
    if (!accepting_) return;
    accepting_ = false;
    // The end line and the close are queued in the same hold that refuses later lines, so no
    // sample can follow the end.
    pending_.push_back(std::move(end));
    closeRequested_ = true;
    queueDrainLocked();
}

void RunTraceRecorder::startHeartbeat(std::uint64_t declaredBudgetBytes, SystemTime startedAt) {
    std::lock_guard guard(basisLock_);
    if (heartbeat_) return;
    basis_.declaredBudgetBytes = declaredBudgetBytes;
    heartbeatStartedAt_ = startedAt;
    heartbeat_ = std::make_unique<TimerSource>(runTraceHeartbeatQueue());
    if (!options_.schedulesHeartbeat) return;
    std::weak_ptr<RunTraceRecorder> weak = weak_from_this();
    heartbeat_->setEventHandler([weak] {
        if (const auto recorder = weak.lock()) recorder->sampleHeartbeat();
    });
    heartbeat_->schedule(TimerSource::Clock::now() + heartbeatInterval, TimerSource::Clock::duration(heartbeatInterval),
                         heartbeatLeeway);
}

void RunTraceRecorder::notePhase(std::optional<RunGenerationStage> stage, std::string phase,
                                 std::optional<TraceBlock> block) {
    std::lock_guard guard(basisLock_);
    if (stage) basis_.stage = std::string(rawValue(*stage));
    basis_.phase = std::move(phase);
    basis_.block = block;
}

void RunTraceRecorder::noteTelemetry(const RunTelemetry& telemetry, std::optional<TraceBlock> block,
                                     std::int64_t tokens) {
    std::lock_guard guard(basisLock_);
    if (telemetry.generationStage) basis_.stage = std::string(rawValue(*telemetry.generationStage));
    basis_.phase = telemetry.phase;
    basis_.block = block;
    basis_.budgetedFootprintBytes = corvane::budgetedFootprintBytes(telemetry);
    basis_.peakFootprintBytes = telemetry.peakFootprintBytes;
    basis_.entryFootprintBytes = telemetry.entryFootprintBytes;
    basis_.declaredBudgetBytes = telemetry.declaredBudgetBytes;
    const auto sentry = budgetSentryFigures(telemetry);
    basis_.sentryChecks = sentry ? std::optional(sentry->checks) : std::nullopt;
    basis_.sentryWorstOvershootBytes = sentry ? std::optional(sentry->worstOvershootBytes) : std::nullopt;
    basis_.tokens = tokens;
}

void RunTraceRecorder::sampleHeartbeat() {
    Basis basis;
    SystemTime startedAt;
    {
        std::lock_guard guard(basisLock_);
        basis = basis_;
        startedAt = heartbeatStartedAt_;
    }
    const auto reading = options_.readings.memory();
    if (!reading) return;
    double elapsed = std::chrono::duration<double>(options_.readings.now() - startedAt).count();
    if (!(elapsed >= 0)) elapsed = 0;

    Sample sample;
    sample.availableBytes = reading->availableBytes;
    sample.block = basis.block;
    sample.budgetedFootprintBytes = basis.budgetedFootprintBytes;
    sample.compressedBytes = options_.readings.compressed();
    sample.declaredBudgetBytes = basis.declaredBudgetBytes;
    sample.elapsed = elapsed;
    sample.entryFootprintBytes = basis.entryFootprintBytes;
    sample.footprintBytes = reading->footprintBytes;
    sample.peakFootprintBytes = basis.peakFootprintBytes;
    sample.phase = basis.phase;
    sample.residentBytes = reading->residentBytes;
    sample.sentryChecks = basis.sentryChecks;
    sample.sentryWorstOvershootBytes = basis.sentryWorstOvershootBytes;
    sample.source = Sample::Source::timer;
    sample.stage = basis.stage;
    sample.tokens = basis.tokens;
    writeLine(std::move(sample));
}

void RunTraceRecorder::waitUntilWritten() {
    writer_.sync([] {});
}

bool RunTraceRecorder::isClosed() const {
    std::lock_guard guard(lock_);
    return !accepting_;
}

bool RunTraceRecorder::isHeartbeatRunning() const {
    std::lock_guard guard(basisLock_);
    return heartbeat_ != nullptr;
}

RunTraceRecorder::Basis RunTraceRecorder::basis() const {
    std::lock_guard guard(basisLock_);
    return basis_;
}

}  // namespace corvane
