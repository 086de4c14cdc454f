/*
 * Words the refusal of an unreadable document, keeping the strict reader's own reason.
 */
#include "model-config/fields/ConfigFields.hpp"

namespace corvane {

std::string undecodableText(std::string_view documentName, const StrictReadError& error) {
    return std::string(documentName) + " could not be decoded: " + error.what();
}

}  // namespace corvane
