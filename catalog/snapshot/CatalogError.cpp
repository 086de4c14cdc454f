/*
 * Builds the text of a catalog error from the case it carries. The constructor passes the case
 * through describe, which visits it with one overload per alternative, so what() and errorCase()
 * agree from the start.
 */
#include "catalog/snapshot/CatalogError.hpp"

namespace corvane {

namespace {

// A new alternative in Case needs an overload here, or std::visit does not compile.
struct Describer {
    std::string operator()(const CatalogError::Transport& c) const {
        return "HTTP " + std::to_string(c.status) + " from " + c.url;
    }
    std::string operator()(const CatalogError::MalformedResponse& c) const { return "malformed response: " + c.reason; }
    std::string operator()(const CatalogError::UnpinnedRevision& c) const {
        return c.repository + " is pinned to '" + c.revision + "', which is not a 40-hex commit";
    }
    std::string operator()(const CatalogError::UnknownModel& c) const {
        return "no model '" + c.model.rawValue + "' in this catalog";
    }
    std::string operator()(const CatalogError::UnrecognizedLayout& c) const {
        return c.model.rawValue + " uses a layout this build does not know how to lay out";
    }
    std::string operator()(const CatalogError::NotDownloadable& c) const {
        return c.model.rawValue + " has no published repository; it is built by " + c.tool;
    }
    std::string operator()(const CatalogError::Unreachable& c) const { return c.reason; }
};

}  // namespace

// The base is initialised before case_, so the text is made while c is still whole; only then is c
// moved.
CatalogError::CatalogError(Case c) : std::runtime_error(describe(c)), case_(std::move(c)) {}

std::string CatalogError::describe(const Case& c) { return std::visit(Describer{}, c); }

}  // namespace corvane
