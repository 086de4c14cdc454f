// Runs the mock runner through the run contract and prints each event of its session as one
// JSON line (dates as ISO-8601 text), ending with the run's error when it fails.
//
//   mock-run [--tokens 1,2,3] [--seconds-per-token <s, default 0.05>] [--maximum-new-tokens <n>]
//            [--budget <bytes, default 6000000000>] [--fail <text>] [--cancel-after <tokens>]
//
// The mock declares its built-in capabilities, with the token ceiling raised to the requested
// maximum. Exit status: 0 finished, 3 cancelled, 1 failed or refused, 2 bad arguments.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/JSONText.hpp"
#include "runs/mock/MockRunner.hpp"
#include "tools/support/HelpOption.hpp"

namespace {

using namespace corvane;

// Options become a token list, a few limits and one request. The runner built from them yields a
// session whose events are pulled in order on the main thread, each turned into JSON by line and
// printed. The exit status follows the events seen: it starts as failure and changes when a
// finishing or cancelling event arrives. Text that cannot be parsed leaves through usage before
// any run starts, so standard output holds JSON lines only once a run is attempted.
constexpr const char* usageText =
    "usage: mock-run [--tokens 1,2,3] [--seconds-per-token s] [--maximum-new-tokens n] [--budget bytes] [--fail text] "
    "[--cancel-after tokens]\n";

// Exits the process instead of returning, which lets number and main call it where a value would
// otherwise be due. The text goes to standard error, apart from the JSON on standard output.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "mock-run: " << problem << "\n" << usageText;
    std::exit(2);
}

// Parses the whole text or exits through usage. from_chars skips no spaces and takes no leading
// plus sign, and it reports a value outside the range of Number as an error.
template <class Number>
Number number(std::string_view text, const char* what) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check catches trailing characters: "12x" parses as 12 without an error, but end
    // stops at the x and the text is refused.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        usage(std::string(what) + " cannot be read from '" + std::string(text) + "'");
    }
    return value;
}

// Shared by the start date, the telemetry and both summaries, so that they are all encoded under
// the same rules.
const RecordCoding coding = RecordCoding::applicationDocument();

// Tries the event kinds in turn; as gives a null pointer for a kind the event does not hold. An
// event that matches no branch comes back as JSON null.
nlohmann::json line(const RunEvent& event) {
    nlohmann::json json;
    if (const auto* c = event.as<RunEvent::Accepted>()) {
        const auto& a = c->acceptance;
        json = {{"kind", "accepted"},
                {"handle", a.handle},
                {"model", a.model},
                {"declaredBudgetBytes", a.declaredBudgetBytes},
                {"effectiveKnobs", a.effectiveKnobs},
                {"artifactRoot", a.artifactRoot},
                {"startedAt", coding.encodeDate(a.startedAt)}};
        // Here and in the branches below, an optional value that is not set leaves its key out, so
        // a reader can tell "not set" from zero or false.
        if (a.pinPlan) json["pinPlan"] = *a.pinPlan;
    } else if (const auto* c = event.as<RunEvent::Phase>()) {
        const auto& p = c->phase;
        json = {{"kind", "phase"}, {"name", p.name}, {"detail", p.detail}};
        if (p.fraction) json["fraction"] = *p.fraction;
        if (p.generationStage) json["generationStage"] = std::string(rawValue(*p.generationStage));
        if (p.replay) json["replay"] = *p.replay;
        if (p.promptPass) json["promptPass"] = *p.promptPass;
    } else if (const auto* c = event.as<RunEvent::Token>()) {
        const auto& t = c->token;
        json = {{"kind", "token"},
                {"index", t.index},
                {"tokenID", t.tokenID},
                {"secondsSincePreviousToken", t.secondsSincePreviousToken},
                {"isPrefillToken", t.isPrefillToken}};
        if (t.text) json["text"] = *t.text;
        if (t.top1Top2Gap) json["top1Top2Gap"] = *t.top1Top2Gap;
    } else if (const auto* c = event.as<RunEvent::Telemetry>()) {
        json = {{"kind", "telemetry"}, {"telemetry", encodeRunTelemetry(c->telemetry, coding)}};
    } else if (const auto* c = event.as<RunEvent::PhaseSummary>()) {
        json = {{"kind", "phaseSummary"}, {"summary", c->summary}};
    } else if (const auto* c = event.as<RunEvent::Log>()) {
        json = {{"kind", "log"}, {"line", c->line}};
    } else if (const auto* c = event.as<RunEvent::Finished>()) {
        json = {{"kind", "finished"}, {"summary", encodeRunSummary(c->summary, coding)}};
    } else if (const auto* c = event.as<RunEvent::Cancelled>()) {
        json = {{"kind", "cancelled"}, {"summary", encodeRunSummary(c->summary, coding)}};
    }
    return json;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    std::vector<std::int64_t> tokens{1, 2, 3, 4, 5, 6, 7, 8};
    double secondsPerToken = 0.05;
    std::int64_t maximumNewTokens = 8;
    std::uint64_t budget = 6000000000;
    std::optional<RunError> failure;
    std::optional<std::int64_t> cancelAfter;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Every option other than help takes a value, so this check comes before the name is
        // looked at: an unknown option in last place is reported as needing a value.
        if (i + 1 >= argc) usage(std::string(option) + " needs a value");
        const std::string_view value = argv[++i];
        if (option == "--tokens") {
            // A given list replaces the default tokens; if the option is repeated, the last list
            // counts.
            tokens.clear();
            std::size_t start = 0;
            // For "1,2,3" (size 5) start goes 0, 2, 4, 6 and the loop ends with three tokens. The
            // comparison includes equality so that the empty piece after a trailing comma, as in
            // "1,", still reaches number and is refused.
            while (start <= value.size()) {
                const auto comma = std::min(value.find(',', start), value.size());
                tokens.push_back(number<std::int64_t>(value.substr(start, comma - start), "a token id"));
                start = comma + 1;
            }
        } else if (option == "--seconds-per-token") {
            secondsPerToken = number<double>(value, "--seconds-per-token");
        } else if (option == "--maximum-new-tokens") {
            maximumNewTokens = number<std::int64_t>(value, "--maximum-new-tokens");
        } else if (option == "--budget") {
            budget = number<std::uint64_t>(value, "--budget");
        } else if (option == "--fail") {
            failure = RunError(RunError::Underlying{std::string(value)});
        } else if (option == "--cancel-after") {
            cancelAfter = number<std::int64_t>(value, "--cancel-after");
        } else {
            usage("unknown option " + std::string(option));
        }
    }
    const auto& defaults = MockRunner::defaultCapabilities();
    // Copies the defaults except for the token ceiling, which is kept at 1 or more, and the
    // argument after it, which is left unset. The request below carries the maximum as it was
    // typed.
    const RunnerCapabilities capabilities(defaults.model, defaults.layout, defaults.supportedKnobs,
                                          defaults.minimumBudgetBytes, std::max<std::int64_t>(1, maximumNewTokens),
                                          std::nullopt, defaults.acceptsTextPrompts, defaults.requiresMLX,
                                          defaults.supportsPinPlan, defaults.tokenEventGranularity);
    RunRequest request;
    request.model = capabilities.model;
    request.artifact.root = "/nonexistent/mock-artifact";
    request.prompt = Prompt::tokenIDs({1});
    request.memoryBudgetBytes = budget;
    request.maximumNewTokens = maximumNewTokens;
    // The outer try covers building the runner and starting the session; the inner one covers
    // failures while events are being pulled. That split decides between "refused" and "error" in
    // the output.
    try {
        MockRunner runner(capabilities, tokens, secondsPerToken, failure);
        auto session = runner.start(request);
        // Stays 1 unless a closing event changes it, so a stream that just ends counts as a
        // failure.
        int status = 1;
        std::int64_t played = 0;
        try {
            while (auto event = session.events.next()) {
                std::printf("%s\n", jsonText(line(*event)).c_str());
                // Without the flush, output to a pipe would be held in the buffer and events would
                // not show up as they happen.
                std::fflush(stdout);
                // Token events are counted only when a limit was given, prefill tokens included.
                // With a limit of 2, the second token calls cancel. The loop keeps pulling
                // afterwards, so that the cancelled event is still printed and sets status 3.
                if (event->as<RunEvent::Token>() && cancelAfter && ++played >= *cancelAfter) session.cancel();
                if (event->as<RunEvent::Finished>()) status = 0;
                if (event->as<RunEvent::Cancelled>()) status = 3;
            }
        } catch (const std::exception& error) {
            std::printf("%s\n", jsonText(nlohmann::json{{"kind", "error"}, {"message", error.what()}}).c_str());
            // Overrides whatever status an earlier event had set.
            status = 1;
        }
        return status;
    } catch (const RunError& refusal) {
        std::printf("%s\n", jsonText(nlohmann::json{{"kind", "refused"}, {"message", refusal.what()}}).c_str());
        return 1;
    } catch (const MockRunnerConfigurationError& error) {
        // A configuration the mock rejects counts as a bad argument, hence status 2.
        usage(error.what());
    }
}
