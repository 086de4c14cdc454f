// Times the strict JSON reader's parse against the JSON library's plain parse of the same bytes:
// 8 MiB of small objects (a hub listing's shape) and an 8 MiB page of empty objects (the page that
// made the earlier, callback-based depth limit quadratic). Prints JSON: each run, the medians and
// the ratio strict / plain, the CPU; and, for reference, the earlier callback-bounded parse over
// a page of --callback-objects empty objects.
//
// usage: strict-json-bench [--runs N] [--megabytes M] [--callback-objects N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string smallObjects(std::size_t bytes) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i > 0) text += ',';
        text += R"({"type":"file","path":"model-)" + std::to_string(i) + R"(.safetensors","size":)" +
                std::to_string(1000 + i * 7) + R"(,"oid":"0123456789abcdef0123456789abcdef01234567"})";
    }
    return text + "]";
}

std::string emptyObjects(std::size_t count) {
    std::string text = "[";
    text.reserve(count * 3 + 2);
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]";
}

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Comparison {
    std::vector<double> plain;
    std::vector<double> strict;
};

Comparison compare(const std::string& text, int runs) {
    Comparison c;
    for (int run = 0; run < runs; ++run) {  // interleaved, so load on the machine hits both alike
        c.plain.push_back(seconds([&] {
            const nlohmann::json document = nlohmann::json::parse(text);
            if (document.is_discarded()) std::abort();
        }));
        c.strict.push_back(seconds([&] {
            const corvane::StrictReader document = corvane::StrictReader::parse(text);
            if (document.isNull()) std::abort();
        }));
    }
    return c;
}

nlohmann::json report(const char* name, const std::string& text, std::size_t values, const Comparison& c) {
    const double plain = corvane::tools::median(c.plain);
    const double strict = corvane::tools::median(c.strict);
    return {{"workload", name},
            {"bytes", text.size()},
            {"values", values},
            {"plain_seconds", c.plain},
            {"strict_seconds", c.strict},
            {"plain_median_seconds", plain},
            {"strict_median_seconds", strict},
            {"ratio_strict_over_plain", plain > 0 ? strict / plain : 0.0}};
}

// The earlier strict parse: the library's parse with a per-value callback that bounds the depth.
double callbackBoundedSeconds(const std::string& text) {
    const auto bound = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth < 512; };
    return seconds([&] {
        const nlohmann::json parsed = nlohmann::json::parse(text, bound);
        (void)parsed;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: strict-json-bench [--runs N] [--megabytes M] [--callback-objects N]\n";
        return 0;
    }
    int runs = 7;
    std::size_t megabytes = 8;
    std::size_t callbackObjects = 100'000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::size_t {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(64);
            }
            return static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
        };
        if (arg == "--runs") {
            runs = static_cast<int>(value());
        } else if (arg == "--megabytes") {
            megabytes = value();
        } else if (arg == "--callback-objects") {
            callbackObjects = value();
        } else {
            std::fprintf(stderr, "usage: strict-json-bench [--runs N] [--megabytes M] [--callback-objects N]\n");
            return 64;
        }
    }
    if (runs < 1) runs = 1;
    const std::size_t bytes = megabytes << 20;

    const std::string small = smallObjects(bytes);
    const std::size_t smallCount = static_cast<std::size_t>(std::count(small.begin(), small.end(), '{'));
    const std::size_t emptyCount = (bytes - 2) / 3;
    const std::string empty = emptyObjects(emptyCount);

    nlohmann::json out = {
        {"cpu", corvane::tools::cpuName()},
        {"runs", runs},
        {"note", "the machine may be shared with other work: compare the ratio, not the absolute times"},
        {"workloads",
         {report("small objects", small, smallCount, compare(small, runs)),
          report("empty objects page", empty, emptyCount, compare(empty, runs))}}};
    if (callbackObjects > 0) {
        const std::string page = emptyObjects(callbackObjects);
        out["earlier_callback_bounded_parse"] = {{"empty_objects", callbackObjects},
                                                 {"seconds", callbackBoundedSeconds(page)}};
    }
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
