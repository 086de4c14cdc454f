#include "ui/chat/ChatModel.hpp"

namespace corvane {

std::optional<std::string> runUnavailableText(ChatModel::RunAvailability availability) {
    using A = ChatModel::RunAvailability;
    switch (availability) {
        case A::available:
            return std::nullopt;
        case A::missingFromCatalog:
            return "Not in the current catalog";
        case A::notFoundByScan:
            return "Not found in scanned storage";
        case A::storageUnavailable:
            return "Its storage location is unavailable";
        case A::incompleteArtifact:
            return "The scanned files are incomplete";
        case A::unverifiedArtifact:
            return "The scanned files are not fully verified";
        case A::runtimeUnavailable:
            return "This version has no verified runtime for this model";
        case A::runtimeFilesUnavailable:
            return "Update this model copy, then verify it again";
        case A::unrecognizedArtifact:
            return "This model format is not supported";
    }
    return std::nullopt;
}

}  // namespace corvane
