// The error of the DeepSeek V4.1 family: six cases, each one message, read as the case's fixed
// prefix followed by the message. Configuration loading raises configuration,
// unsupportedArchitecture, disagreement and engram; the artifact and expert code of the family
// raise the other two.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class DeepSeekV41Error : public std::runtime_error {
public:
    struct Configuration {
        std::string message;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };
    struct UnsupportedArchitecture {
        std::string message;
        friend bool operator==(const UnsupportedArchitecture&, const UnsupportedArchitecture&) = default;
    };
    struct Disagreement {
        std::string message;
        friend bool operator==(const Disagreement&, const Disagreement&) = default;
    };
    struct Artifact {
        std::string message;
        friend bool operator==(const Artifact&, const Artifact&) = default;
    };
    struct Experts {
        std::string message;
        friend bool operator==(const Experts&, const Experts&) = default;
    };
    struct Engram {
        std::string message;
        friend bool operator==(const Engram&, const Engram&) = default;
    };
    using Case = std::variant<Configuration, UnsupportedArchitecture, Disagreement, Artifact, Experts, Engram>;

    explicit DeepSeekV41Error(Case errorCase);

    static DeepSeekV41Error configuration(std::string message) { return DeepSeekV41Error(Configuration{message}); }
    static DeepSeekV41Error unsupportedArchitecture(std::string message) {
        return DeepSeekV41Error(UnsupportedArchitecture{message});
    }
    static DeepSeekV41Error disagreement(std::string message) { return DeepSeekV41Error(Disagreement{message}); }
    static DeepSeekV41Error engram(std::string message) { return DeepSeekV41Error(Engram{message}); }

    const Case& errorCase() const noexcept { return errorCase_; }
    const std::string& message() const;
    // The case's prefix followed by its message, as what() returns it.
    static std::string describe(const Case& errorCase);

    friend bool operator==(const DeepSeekV41Error& a, const DeepSeekV41Error& b) {
        return a.errorCase_ == b.errorCase_;
    }

private:
    Case errorCase_;
};

}  // namespace corvane
