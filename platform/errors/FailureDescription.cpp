/*
 * Rethrows the stored exception so that the handlers can sort it by type.
 */
#include "platform/errors/FailureDescription.hpp"

#include <stdexcept>

namespace corvane {

std::string failureDescription(const std::exception_ptr& failure) {
    try {
        // The pointer must hold an exception; rethrowing null is undefined.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace corvane
