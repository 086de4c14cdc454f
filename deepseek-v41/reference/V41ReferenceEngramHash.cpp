/*
 * Loads the hashing constants from a folder's generator.json and turns a token sequence into table
 * rows, one per position, layer and column. The loader copies the JSON into plain vectors and then
 * checks their shapes, because the hashing indexes those vectors without bounds checks of its own.
 * Hashing keeps no state between calls, so a sequence has to be passed whole, from its first
 * token.
 */
#include "deepseek-v41/reference/V41ReferenceEngramHash.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::v41reference {

V41ReferenceEngramHash V41ReferenceEngramHash::read(const std::filesystem::path& folder) {
    const std::string path = (folder / "generator.json").string();
    const nlohmann::json record =
        parseBoundedJSON<nlohmann::json>(readWholeFile(path, FileReadCap{"generator record", 16ull << 20}));
    V41ReferenceEngramHash h;
    try {
        const nlohmann::json& engram = record.at("engram");
        const nlohmann::json& c = engram.at("constants");
        h.layerIDs = c.at("layerIDs").get<std::vector<std::int64_t>>();
        h.maxNgramSize = c.at("maxNgramSize").get<std::int64_t>();
        h.headsPerNgram = c.at("headsPerNgram").get<std::int64_t>();
        h.multipliers = c.at("multipliers").get<std::vector<std::vector<std::int64_t>>>();
        // The primes arrive nested by order and then head, and are flattened so that one column
        // number indexes both them and the offsets, which are read as already flat lists.
        for (const auto& layer : c.at("columnPrimes")) {
            std::vector<std::int64_t> flat;
            for (const auto& order : layer)
                for (const auto& prime : order) flat.push_back(prime.get<std::int64_t>());
            h.primes.push_back(std::move(flat));
        }
        h.offsets = c.at("columnOffsets").get<std::vector<std::vector<std::int64_t>>>();
        h.padTokenID = c.at("padTokenID").get<std::int64_t>();
        h.classes = engram.at("classes").get<std::vector<std::int32_t>>();
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
    const std::size_t layers = h.layerIDs.size();
    // Every order from 2 up to maxNgramSize has one column per head: a size of 3 with 2 heads
    // gives 4 columns.
    const auto columns = static_cast<std::size_t>((h.maxNgramSize - 1) * h.headsPerNgram);
    // The order of these tests matters: the per-layer loop below runs only while sound holds, so
    // it never indexes a list with fewer entries than there are layers. The pad token must have a
    // class, which also rejects an empty class list.
    bool sound = h.maxNgramSize >= 2 && h.headsPerNgram >= 1 && h.multipliers.size() == layers &&
                 h.primes.size() == layers && h.offsets.size() == layers && h.padTokenID >= 0 &&
                 h.padTokenID < static_cast<std::int64_t>(h.classes.size());
    for (std::size_t l = 0; sound && l < layers; ++l) {
        sound = h.multipliers[l].size() == static_cast<std::size_t>(h.maxNgramSize) && h.primes[l].size() == columns &&
                h.offsets[l].size() == columns;
        // A zero prime would make the modulo in rows undefined.
        for (std::size_t c = 0; sound && c < columns; ++c) sound = h.primes[l][c] > 0;
    }
    if (!sound) throw std::runtime_error(path + " has an Engram geometry of inconsistent shape");
    return h;
}

std::vector<std::vector<std::vector<std::int64_t>>> V41ReferenceEngramHash::rows(
    const std::vector<std::int64_t>& ids) const {
    const std::int64_t pad = classes[static_cast<std::size_t>(padTokenID)];
    std::vector<std::vector<std::vector<std::int64_t>>> out;
    for (std::size_t p = 0; p < ids.size(); ++p) {
        std::vector<std::int64_t> window(static_cast<std::size_t>(maxNgramSize));
        // The window runs backwards from the current token. At p = 1 with a size of 3 it holds the
        // class of ids[1], the class of ids[0] and the pad class. Testing i > p first keeps the
        // unsigned p - i from wrapping.
        for (std::size_t i = 0; i < window.size(); ++i) {
            if (i > p) {
                window[i] = pad;
            } else {
                const std::int64_t id = ids[p - i];
                if (id < 0 || id >= static_cast<std::int64_t>(classes.size()))
                    throw std::runtime_error("token id " + std::to_string(id) + " has no Engram class");
                window[i] = classes[static_cast<std::size_t>(id)];
            }
        }
        std::vector<std::vector<std::int64_t>> layers;
        for (std::size_t l = 0; l < layerIDs.size(); ++l) {
            const auto& m = multipliers[l];
            std::int64_t hash = window[0] * m[0];
            std::vector<std::int64_t> row;
            // The hash carries over from one order to the next, so order n extends order n - 1 by
            // one older class. Classes 5 and 7 with multipliers 3 and 11 give 15 ^ 77 = 66; a
            // prime of 13 and an offset of 100 then give row 101.
            for (std::int64_t n = 2; n <= maxNgramSize; ++n) {
                const auto j = static_cast<std::size_t>(n - 1);
                hash ^= window[j] * m[j];
                for (std::int64_t head = 0; head < headsPerNgram; ++head) {
                    // This numbering must match the flattening in read: with 2 heads, order 3 and
                    // head 1 land in column 3.
                    const auto c = static_cast<std::size_t>((n - 2) * headsPerNgram + head);
                    row.push_back(offsets[l][c] + hash % primes[l][c]);
                }
            }
            layers.push_back(std::move(row));
        }
        out.push_back(std::move(layers));
    }
    return out;
}

}  // namespace corvane::v41reference
