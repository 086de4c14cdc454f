// The error of the DeepSeek V4 family: nine cases, each one message, read as the case's fixed
// prefix followed by the message. Configuration loading raises the first two; the operators,
// layers and expert artifacts of the family raise the rest.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class DeepSeekV4Error : public std::runtime_error {
public:
    struct Configuration {
        std::string message;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };
    struct UnsupportedArchitecture {
        std::string message;
        friend bool operator==(const UnsupportedArchitecture&, const UnsupportedArchitecture&) = default;
    };
    struct Routing {
        std::string message;
        friend bool operator==(const Routing&, const Routing&) = default;
    };
    struct HyperConnection {
        std::string message;
        friend bool operator==(const HyperConnection&, const HyperConnection&) = default;
    };
    struct Attention {
        std::string message;
        friend bool operator==(const Attention&, const Attention&) = default;
    };
    struct Compression {
        std::string message;
        friend bool operator==(const Compression&, const Compression&) = default;
    };
    struct Indexing {
        std::string message;
        friend bool operator==(const Indexing&, const Indexing&) = default;
    };
    struct Artifact {
        std::string message;
        friend bool operator==(const Artifact&, const Artifact&) = default;
    };
    struct Experts {
        std::string message;
        friend bool operator==(const Experts&, const Experts&) = default;
    };
    using Case = std::variant<Configuration, UnsupportedArchitecture, Routing, HyperConnection, Attention, Compression,
                              Indexing, Artifact, Experts>;

    explicit DeepSeekV4Error(Case errorCase);

    static DeepSeekV4Error configuration(std::string message) { return DeepSeekV4Error(Configuration{message}); }
    static DeepSeekV4Error unsupportedArchitecture(std::string message) {
        return DeepSeekV4Error(UnsupportedArchitecture{message});
    }

    const Case& errorCase() const noexcept { return errorCase_; }
    const std::string& message() const;
    // The case's prefix followed by its message, as what() returns it.
    static std::string describe(const Case& errorCase);

    friend bool operator==(const DeepSeekV4Error& a, const DeepSeekV4Error& b) { return a.errorCase_ == b.errorCase_; }

private:
    Case errorCase_;
};

}  // namespace corvane
