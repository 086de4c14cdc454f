/*
 * Classes a trace by the facts of its lines and rebuilds one with its token ids taken out.
 * Inspection and rewriting give up at the first line they cannot use, while the scan for
 * undeclared ids goes on past such lines and searches their text for quoted keys instead. A
 * rewrite goes into a replacement that is committed only after the last line, and the result is
 * then judged by the same inspection that classes any other trace.
 */
#include "run-control/traces/TraceInspection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/text/Utf8Validity.hpp"
#include "run-control/traces/TraceFileWrite.hpp"
#include "run-control/traces/TraceLineFacts.hpp"
#include "run-control/traces/TraceLineReader.hpp"

namespace corvane {

namespace {

// The quoted list below and the key test in TraceLineFacts.cpp must name the same keys: one known
// only there would survive redaction and keep the rewritten trace from inspecting clean.
constexpr std::array<std::string_view, 3> tokenIDKeys{"promptTokenIDs", "id", "tokenIDs"};
// The keys as a JSON writer prints them, quotation marks included.
constexpr std::array<std::string_view, 3> quotedTokenIDKeys{"\"promptTokenIDs\"", "\"id\"", "\"tokenIDs\""};
constexpr std::size_t rewriteFlushBytes = std::size_t{1} << 20;

// Owns an opened descriptor for one scope. A negative value stands for a failed open and is not
// closed; copying is deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return descriptor_; }

private:
    int descriptor_;
};

std::optional<nlohmann::json> parsedObject(const std::string& line) {
    try {
        auto json = parseBoundedJSON<nlohmann::json>(line);
        if (json.is_object()) return json;
    } catch (const std::exception&) {}
    return std::nullopt;
}

bool isKind(const nlohmann::json& object, std::string_view name) {
    const auto kind = object.find("kind");
    return kind != object.end() && kind->is_string() && kind->get_ref<const std::string&>() == name;
}

// A plain text search for lines that give no facts. The quotation marks keep "id" from matching
// inside "idle", but a string value spelled like a key matches too.
bool showsQuotedKey(std::string_view text) {
    return std::any_of(quotedTokenIDKeys.begin(), quotedTokenIDKeys.end(),
                       [&](std::string_view key) { return text.find(key) != std::string_view::npos; });
}

// All or nothing: one element that is no integer, or is above the signed 64-bit maximum, gives
// none. An empty array gives an empty list, which still gets a digest.
std::optional<std::vector<std::int64_t>> integerArray(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::int64_t> ids;
    ids.reserve(value.size());
    for (const auto& element : value) {
        // The unsigned test comes first because is_number_integer() is also true for unsigned
        // values, and get() would then convert 2^63 to a negative id without an error.
        if (element.is_number_unsigned()) {
            const auto id = element.get<std::uint64_t>();
            if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            ids.push_back(static_cast<std::int64_t>(id));
        } else if (element.is_number_integer()) {
            ids.push_back(element.get<std::int64_t>());
        } else {
            return std::nullopt;
        }
    }
    return ids;
}

// The digest has to be taken before the keys are erased at the end. Ids that are not a list of
// integers are erased without a digest, and lines of every other kind lose the keys too. Only
// outermost members are touched, matching what the inspection looks at.
void redactLine(nlohmann::json& object) {
    if (isKind(object, "start")) {
        const auto ids = object.find("promptTokenIDs");
        if (ids != object.end()) {
            if (const auto list = integerArray(*ids)) object["promptTokenIDsSHA256"] = tokenIDsDigest(*list);
        }
        object["containsTokenIDs"] = false;
    } else if (isKind(object, "end")) {
        const auto ids = object.find("tokenIDs");
        if (ids != object.end()) {
            if (const auto list = integerArray(*ids)) object["tokenIDsSHA256"] = tokenIDsDigest(*list);
        }
    }
    for (const auto key : tokenIDKeys) object.erase(std::string(key));
}

}  // namespace

std::string_view rawValue(TraceTokenIDState state) {
    switch (state) {
        case TraceTokenIDState::unreadable:
            return "unreadable";
        case TraceTokenIDState::clean:
            return "clean";
        case TraceTokenIDState::declared:
            return "declared";
        case TraceTokenIDState::undeclared:
            return "undeclared";
    }
    return "unreadable";
}

// The last start line decides whether ids count as declared, and ids on any line count, even
// before it. A start line declaring true, then a line with "id", gives declared; a further start
// line without the declaration turns the same trace undeclared.
TraceTokenIDState inspectTraceDescriptor(int descriptor) {
    TraceLineReader reader(descriptor);
    std::string line;
    bool anyLine = false;
    bool startSeen = false;
    bool declared = false;
    bool idsSeen = false;
    for (;;) {
        const auto result = reader.next(line);
        if (result == TraceLineReader::Result::end) break;
        if (result != TraceLineReader::Result::line) return TraceTokenIDState::unreadable;
        anyLine = true;
        const auto facts = traceLineFacts(line);
        if (!facts) return TraceTokenIDState::unreadable;
        if (facts->isStart) {
            if (!facts->hasReadableFormat) return TraceTokenIDState::unreadable;
            startSeen = true;
            declared = facts->declaresTokenIDs;
        }
        if (facts->holdsTokenIDs) idsSeen = true;
    }
    if (!anyLine || !startSeen) return TraceTokenIDState::unreadable;
    if (!idsSeen) return TraceTokenIDState::clean;
    return declared ? TraceTokenIDState::declared : TraceTokenIDState::undeclared;
}

bool scanTraceDescriptorForUndeclaredTokenIDs(int descriptor) {
    TraceLineReader reader(descriptor);
    bool anyLine = false;
    bool shows = false;
    bool declared = false;
    // An overlong line is searched piece by piece, each piece after the last few bytes of the one
    // before, so that a key split between two pieces is still found.
    std::string carried;
    const TraceLineReader::PieceObserver observer = [&](std::string_view piece) {
        if (shows) return;
        std::string window = carried;
        window.append(piece);
        if (showsQuotedKey(window)) shows = true;
        // The longest quoted key has 16 characters, so a split key leaves at most 15 of them in
        // the earlier piece. If one piece ends in "promptTok with its opening quotation mark,
        // those 10 bytes are carried over and the next piece completes the match.
        const std::size_t keep = std::min<std::size_t>(window.size(), 16);
        carried = window.substr(window.size() - keep);
    };
    std::string line;
    for (;;) {
        // Without this, the end of one line and the beginning of the next could join into a key
        // that neither holds.
        carried.clear();
        const auto result = reader.next(line, &observer);
        if (result == TraceLineReader::Result::end) break;
        if (result == TraceLineReader::Result::failed) return false;
        anyLine = true;
        if (result == TraceLineReader::Result::overlong) continue;
        if (const auto facts = traceLineFacts(line)) {
            if (facts->isStart) declared = facts->declaresTokenIDs;
            if (facts->holdsTokenIDs) shows = true;
        } else if (isWellFormedUtf8(line) && showsQuotedKey(line)) {
            shows = true;
        }
    }
    return anyLine && shows && !declared;
}

TraceTokenIDState RunTraceRecorder::tokenIDState(const std::string& trace) {
    const Descriptor file(openTraceForReading(AT_FDCWD, trace));
    if (file.get() < 0) return TraceTokenIDState::unreadable;
    return inspectTraceDescriptor(file.get());
}

bool RunTraceRecorder::showsUndeclaredTokenIDs(const std::string& trace) {
    const Descriptor file(openTraceForReading(AT_FDCWD, trace));
    if (file.get() < 0) return false;
    return scanTraceDescriptorForUndeclaredTokenIDs(file.get());
}

bool RunTraceRecorder::rewriteWithoutTokenIDs(const std::string& trace) {
    {
        const Descriptor file(openTraceForReading(AT_FDCWD, trace));
        if (file.get() < 0) return false;
        struct stat facts {};
        if (::fstat(file.get(), &facts) != 0) return false;
        try {
            // The mask keeps the permission, set-id and sticky bits of the recorded file and drops
            // the file type bits that st_mode also holds.
            AtomicReplacement replacement(trace, facts.st_mode & 07777);
            TraceLineReader reader(file.get());
            std::string line;
            std::string output;
            for (;;) {
                const auto result = reader.next(line);
                if (result == TraceLineReader::Result::end) break;
                // Leaving here, or at any return below, skips the commit, so a trace with one
                // overlong or unparsable line is not replaced by a partial copy.
                if (result != TraceLineReader::Result::line) return false;
                auto object = parsedObject(line);
                if (!object) return false;
                redactLine(*object);
                output += jsonText(*object);
                output.push_back('\n');
                if (output.size() >= rewriteFlushBytes) {
                    if (!appendAllBytes(replacement.descriptor(), output)) return false;
                    output.clear();
                }
            }
            // Writes the remainder that never reached the flush size; for a trace under 1 MiB this
            // is the only write.
            if (!appendAllBytes(replacement.descriptor(), output)) return false;
            // The descriptor outlives the commit so that the times can be set on the file itself
            // after its last write, which would otherwise change them again. From here on it is
            // closed by hand.
            const int rewritten = replacement.commitKeepingDescriptor();
            // The rewrite keeps the trace's place in the pruning order: its times stay those of the
            // recorded file, not the moment of the rewrite.
            const std::array<timespec, 2> times{facts.st_atim, facts.st_mtim};
            (void)::futimens(rewritten, times.data());
            ::close(rewritten);
        } catch (const std::exception&) {
            return false;
        }
    }
    // Opens the path anew, so the answer describes the file now in place. A trace without a start
    // line is still rewritten but inspects as unreadable, which gives false.
    return tokenIDState(trace) == TraceTokenIDState::clean;
}

}  // namespace corvane
