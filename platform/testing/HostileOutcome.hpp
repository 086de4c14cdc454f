// What a read of a hostile input ends in, in one word, for tables of hostile cases: "done", the
// bounded reader's refusal ("symbolicLink", "notARegularFile", "tooLarge"), "errno N" for a failed
// call, "bad_alloc", or "refused" for any other typed error of the reader.
#pragma once

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/files/FileError.hpp"

namespace corvane {

inline std::string hostileOutcome(const std::function<void()>& read) {
    try {
        read();
        return "done";
    } catch (const FileError& error) {
        if (!error.kind()) return "errno " + std::to_string(error.errorNumber().value_or(0));
        switch (*error.kind()) {
            case FileError::Kind::symbolicLink:
                return "symbolicLink";
            case FileError::Kind::notARegularFile:
                return "notARegularFile";
            case FileError::Kind::tooLarge:
                return "tooLarge";
            default:
                return "FileError";
        }
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const std::exception&) {
        return "refused";
    }
}

}  // namespace corvane
