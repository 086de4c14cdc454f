/*
 * Copies one parsed JSON root into plain fields, with a typed read for each key; a read that fails
 * throws out of decode, so a caller gets a whole document or none.
 */
#include "model-weights/units/UnitIndexDocument.hpp"

namespace corvane {

UnitIndexDocument UnitIndexDocument::decode(const StrictReader& root) {
    UnitIndexDocument document;
    document.sourceRepository = root.string("source_repo");
    document.sourceRevision = root.string("source_revision");
    document.relationship = root.string("relationship");
    for (const StrictReader& unit : root.member("units").elements()) {
        document.units.push_back({unit.string("unit"), unit.int64("files"), unit.uint64("bytes")});
    }
    document.totalBytes = root.uint64("total_bytes");
    return document;
}

}  // namespace corvane
