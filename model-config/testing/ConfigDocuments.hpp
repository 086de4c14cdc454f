// Test support: the smallest configuration documents each family's reader accepts, which its
// unit tests change one field at a time and the fuzz targets start from.
#pragma once

#include <nlohmann/json.hpp>

namespace corvane::configtesting {

nlohmann::json minimalV4Document();
// The DeepSeek V4.1 "inference" document.
nlohmann::json minimalInference();
// The V4.1 "config.json" that agrees with an inference document on every shared value.
nlohmann::json agreeingConfig(nlohmann::json inference);
nlohmann::json minimalQwen4Document();
nlohmann::json minimalQwenDocument();

}  // namespace corvane::configtesting
