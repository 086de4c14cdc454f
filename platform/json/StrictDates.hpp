// Dates read through the strict reader: the stored documents' ISO-8601 texts in whole seconds.
#pragma once

#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

// "YYYY-MM-DDTHH:MM:SSZ"; any other text (a fraction included) fails with the reader's path.
SystemTime readWholeSecondDate(const StrictReader& reader);

}  // namespace corvane
