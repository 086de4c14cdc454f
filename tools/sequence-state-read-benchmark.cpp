// Times many small scattered reads against one large read on the storage that holds a folder.
//   sequence-state-read-benchmark --directory DIR [--file-bytes 1GiB] [--small-read-bytes 4KiB]
//       [--small-reads 256] [--large-read-bytes 16MiB] [--rounds 9] [--queue-depth 8] [--seed N]
//       [--text]
#include "platform/text/NumberText.hpp"
#include "storage/benchmark/SequenceStateReadBenchmark.hpp"
#include "storage/core/ByteSize.hpp"

#include <iostream>
#include "tools/support/HelpOption.hpp"

// Parsing and measuring share one try block, so an unknown option, a malformed number and a
// benchmark failure all end the same way: a message on stderr and exit status 1. Help is answered
// before any of that.
int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout
            << "usage: sequence-state-read-benchmark [--directory DIR] [--file-bytes N] [--small-read-bytes N] "
               "[--small-reads N]\n       [--large-read-bytes N] [--rounds N] [--queue-depth N] [--seed N] [--text]\n";
        return 0;
    }
    using namespace corvane;
    // Positional initialisation, so the values must stay in the order in which Configuration
    // declares its fields. 1ull << 30 is 1 GiB and 16 << 20 is 16 MiB.
    SequenceStateReadBenchmark::Configuration configuration{".", 1ull << 30, 4096, 256, 16 << 20, 9, 8, 0x5EED};
    bool text = false;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            // Captures i by reference and moves it onto the value, so the loop's own ++i then
            // steps past it. With "--rounds 5 --text", value() at i = 1 returns argv[2] and the
            // loop goes on at i = 3. Flags without a value, such as --text, must not call it.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
                return argv[++i];
            };
            if (option == "--directory")
                configuration.directory = value();
            else if (option == "--file-bytes")
                configuration.fileBytes = ByteSize::parse(value());
            else if (option == "--small-read-bytes")
                configuration.smallReadBytes = static_cast<std::int64_t>(ByteSize::parse(value()));
            else if (option == "--small-reads")
                configuration.smallReads = std::stoll(value());
            else if (option == "--large-read-bytes")
                configuration.largeReadBytes = static_cast<std::int64_t>(ByteSize::parse(value()));
            else if (option == "--rounds")
                configuration.rounds = std::stoll(value());
            else if (option == "--queue-depth")
                configuration.queueDepth = std::stoll(value());
            else if (option == "--seed")
                configuration.seed = std::stoull(value());
            else if (option == "--text")
                text = true;
            else
                throw std::invalid_argument("unknown option " + option);
        }
        // Reached only once the whole command line has parsed, so a bad last option stops the tool
        // before any measuring.
        const auto result = SequenceStateReadBenchmark::run(configuration);
        if (text) {
            // Medians arrive in seconds and are scaled to milliseconds: 0.0125 s prints as 12.5
            // ms.
            std::cout << "sequence-state read: " << configuration.smallReads << " x "
                      << formatByteCount(static_cast<std::uint64_t>(configuration.smallReadBytes)) << " at qd "
                      << result.achievedQueueDepth << " vs one "
                      << formatByteCount(static_cast<std::uint64_t>(configuration.largeReadBytes)) << " read\n"
                      << "  small median  " << fixedText(result.smallMedianSeconds * 1e3, 3) << " ms\n"
                      << "  large median  " << fixedText(result.largeMedianSeconds * 1e3, 3) << " ms\n"
                      << "  small / large " << fixedText(result.smallOverLarge, 3) << "\n"
                      << "  cache route   " << result.cacheRoute << (result.cacheAtRisk ? " (cache at risk)" : "")
                      << "\n";
        } else {
            // The replace handler substitutes invalid UTF-8 in a string, where dump's default
            // would throw and lose the finished measurement.
            std::cout << nlohmann::json(result).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "sequence-state-read-benchmark: " << error.what() << "\n";
        return 1;
    }
}
