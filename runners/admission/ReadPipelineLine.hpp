// The run log's line of a run's opened read pipeline: its engine, queue depth and arena with the
// terms the family's plan made it of, the pages behind the arena and whether the ring holds it
// registered.
#pragma once

#include <string>

#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

// "read pipeline: <engine>, queue depth <n>, arena <bytes> (<terms>), <backing>[ (<why not huge
// pages>)][, registered with the ring]".
std::string readPipelineLine(const ReadPipeline& pipeline, const std::string& terms);

}  // namespace corvane
