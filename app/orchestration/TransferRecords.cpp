/*
 * Compares folder paths by their normalised text, so differently spelled paths can match.
 */
#include "app/orchestration/TransferRecords.hpp"

#include "platform/paths/PathNormaliser.hpp"

namespace corvane {

bool namesSameFolder(const std::string& a, const std::string& b) {
    return normalisePathLexically(a) == normalisePathLexically(b);
}

}  // namespace corvane
