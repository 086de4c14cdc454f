// Shorthands for the download service's two commonest refusals: a named field with its value and
// what is allowed, and a destination path that cannot be written with the reason.
#pragma once

#include <string>

#include "hub/errors/DownloadError.hpp"

namespace corvane {

[[noreturn]] inline void refuseOption(std::string name, std::string value, std::string allowed) {
    throw DownloadError(DownloadError::InvalidOption{std::move(name), std::move(value), std::move(allowed)});
}

inline DownloadError notWritable(std::string path, std::string reason) {
    return DownloadError(DownloadError::DestinationNotWritable{std::move(path), std::move(reason)});
}

}  // namespace corvane
