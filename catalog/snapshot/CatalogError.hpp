// The failures of the catalog and of the hub clients, each with its fixed text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "catalog/identity/ModelIdentity.hpp"

namespace corvane {

class CatalogError : public std::runtime_error {
public:
    struct Transport {
        std::int64_t status = 0;
        std::string url;
        bool operator==(const Transport&) const = default;
    };
    struct MalformedResponse {
        std::string reason;
        bool operator==(const MalformedResponse&) const = default;
    };
    struct UnpinnedRevision {
        std::string repository;  // repository or model
        std::string revision;
        bool operator==(const UnpinnedRevision&) const = default;
    };
    struct UnknownModel {
        ModelID model;
        bool operator==(const UnknownModel&) const = default;
    };
    struct UnrecognizedLayout {
        ModelID model;
        bool operator==(const UnrecognizedLayout&) const = default;
    };
    struct NotDownloadable {
        ModelID model;
        std::string tool;
        bool operator==(const NotDownloadable&) const = default;
    };
    // The hub was not reached: no connection, or it stopped answering. `reason` is the transport's
    // own sentence, shown as it stands.
    struct Unreachable {
        std::string reason;
        bool operator==(const Unreachable&) const = default;
    };
    using Case = std::variant<Transport, MalformedResponse, UnpinnedRevision, UnknownModel, UnrecognizedLayout,
                              NotDownloadable, Unreachable>;

    explicit CatalogError(Case c);

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const CatalogError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& c);

private:
    Case case_;
};

}  // namespace corvane
