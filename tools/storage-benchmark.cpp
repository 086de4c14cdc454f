// Reads one file the way the model streamer would and reports what the disk delivered.
//   storage-benchmark --path F [--read-size 1MiB] [--queue-depth 8] [--duration 10] [--warmup 1]
//                     [--pattern random|sequential] [--mode pread|dispatchio]
//                     [--channels one|per-slot] [--no-cache] [--seed N] [--verify]
//                     [--verify-sample-interval N] [--json]
//   storage-benchmark --generate F --size 4GiB [--seed N]   (writes a seeded file first)
#include "storage/benchmark/StorageBenchmark.hpp"
#include "storage/content/FileGenerator.hpp"
#include "storage/core/ByteSize.hpp"

#include <cstring>
#include <iostream>
#include "tools/support/HelpOption.hpp"

namespace {

// The stream is a parameter because the same text goes to stdout when help was asked for and to
// stderr when the command line was refused.
void printUsage(std::ostream& out) {
    out << "usage: storage-benchmark --path FILE [--read-size SIZE] [--queue-depth N] [--duration S]\n"
        << "       [--warmup S] [--pattern random|sequential] [--mode pread|dispatchio]\n"
        << "       [--channels one|per-slot] [--no-cache] [--seed N] [--verify]\n"
        << "       [--verify-sample-interval N] [--json] [--generate FILE --size SIZE]\n";
}

// Returns the exit status as well as printing, so a caller can refuse an option with a single
// return statement. Status 2 marks a refused option, apart from the 1 that main gives for a thrown
// error or a failed correctness check.
int usage(const std::string& problem) {
    std::cerr << "storage-benchmark: " << problem << "\n";
    printUsage(std::cerr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before any option is read, so a request for help is answered even when the rest of
    // the line would be refused.
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    using namespace corvane;
    // The values are matched by position, so this list must follow the order in which
    // BenchmarkConfiguration takes them. The read size 1 << 20 is 1,048,576 bytes, the 1 MiB shown
    // in the usage at the top.
    BenchmarkConfiguration configuration{
        "",    1 << 20, 8,     10.0, 1.0, AccessPattern::random, IOMode::pread, DispatchIOChannelMode::one,
        false, 0x5EED,  false, 64};
    bool json = false;
    std::string generate;
    std::uint64_t generateSize = 0;
    // Option reading sits inside the try because std::stoll, std::stod and std::stoull throw on
    // text they cannot convert. Such errors, like a missing value, end in the handler below with
    // status 1, while an unknown option returns 2.
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            // Captures i by reference and moves it onto the value, so the loop does not read that
            // value as an option. With --path at index 1 it returns argv[2] and leaves i at 2, and
            // the loop goes on at 3. Call it once per option, since each call takes another
            // argument.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
                return argv[++i];
            };
            if (option == "--path")
                configuration.path = value();
            else if (option == "--read-size")
                configuration.readSizeBytes = static_cast<std::int64_t>(ByteSize::parse(value()));
            else if (option == "--queue-depth")
                configuration.queueDepth = std::stoll(value());
            else if (option == "--duration")
                configuration.durationSeconds = std::stod(value());
            else if (option == "--warmup")
                configuration.warmupSeconds = std::stod(value());
            else if (option == "--seed")
                configuration.seed = std::stoull(value());
            else if (option == "--verify")
                configuration.verify = true;
            else if (option == "--verify-sample-interval")
                configuration.verifySampleInterval = std::stoll(value());
            else if (option == "--no-cache")
                configuration.disableCache = true;
            else if (option == "--json")
                json = true;
            else if (option == "--generate")
                generate = value();
            else if (option == "--size")
                generateSize = ByteSize::parse(value());
            else if (option == "--pattern") {
                // An unknown word comes back as an empty optional, which must be tested before it
                // is dereferenced. The mode and channel options follow the same pattern.
                auto parsed = accessPatternFromRaw(value());
                if (!parsed) return usage("--pattern is random or sequential");
                configuration.pattern = *parsed;
            } else if (option == "--mode") {
                auto parsed = ioModeFromRaw(value());
                if (!parsed) return usage("--mode is pread or dispatchio");
                configuration.mode = *parsed;
            } else if (option == "--channels") {
                auto parsed = dispatchIOChannelModeFromRaw(value());
                if (!parsed) return usage("--channels is one or per-slot");
                configuration.dispatchIOChannels = *parsed;
            } else
                return usage("unknown option " + option);
        }
        // Runs after the whole command line is read, so --seed and --size count wherever they
        // stand. The file is written from the same seed that the benchmark's configuration
        // carries.
        if (!generate.empty()) {
            FileGenerationRequest request;
            request.path = generate;
            request.sizeBytes = generateSize;
            request.seed = configuration.seed;
            const auto generated = FileGenerator::generate(request);
            std::cerr << "generated " << formatByteCount(generated.sizeBytes) << " in " << generated.elapsedSeconds
                      << " s\n";
            // Without --path, writing the file was the whole job. With both options the benchmark
            // follows, and it reads --path, which is not set from the generated file's name.
            if (configuration.path.empty()) return 0;
        }
        // Progress text goes to stderr, which leaves stdout with the report alone, so --json
        // output can be piped into a parser.
        const auto result =
            StorageBenchmark::run(configuration, [](const std::string& text) { std::cerr << text << "\n"; });
        // The replace handler writes invalid UTF-8 as a replacement character. With the library's
        // default handler, dump would throw on such a string and the finished run would print no
        // report.
        if (json)
            std::cout << nlohmann::json(result).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        else
            std::cout << result.renderText() << "\n";
        // The status reflects correctness and not speed: a slow run that passes still exits 0.
        return result.correctness.passed() ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "storage-benchmark: " << error.what() << "\n";
        return 1;
    }
}
