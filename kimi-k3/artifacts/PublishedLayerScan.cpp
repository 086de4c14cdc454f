/*
 * Finds the layer directories below an artifact root and turns each into a LayerSource, refusing a
 * layer whose files do not form one complete, uniform set. scan picks the candidate names and
 * hands them to LayerSource::read, which settles the manifest, then the layer number, then the
 * payload files. isCoded runs a full scan and compares the flags it returns. The remaining
 * functions supply directory names, slot order and links, and share no state with the scan.
 * Refusals made here go through one helper, while file system errors pass through unchanged.
 */
#include "kimi-k3/artifacts/PublishedLayerScan.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "model-config/k3/TinyK3Error.hpp"

namespace corvane::PublishedArtifactLayout {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refusePublishedLayerScan(const std::string& sentence) { throw TinyK3Error::configuration(sentence); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The names of a directory's entries in the order the file system returns them.
std::vector<std::string> listing(const fs::path& directory) {
    // The order is unspecified, so scan sorts the result and read only searches it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

bool anyEndsWith(const std::vector<std::string>& names, std::string_view suffix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(suffix); });
}

}  // namespace

LayerSource LayerSource::read(const std::string& name, const fs::path& root) {
    LayerSource source;
    source.directory = root / name;
    source.manifestPath = source.directory / "manifest.json";
    if (!fs::exists(source.manifestPath)) {
        const fs::path alternative = source.directory / (name + "-manifest.json");
        // Listing with an error code lets a missing or unreadable directory end as the "has no
        // manifest.json" refusal instead of a filesystem_error.
        std::error_code failure;
        std::vector<std::string> names;
        for (fs::directory_iterator it(source.directory, failure), end; !failure && it != end; it.increment(failure))
            names.push_back(it->path().filename().string());
        // The "layerNN-manifest.json" spelling counts only beside at least one ".coded" file; an
        // uncoded layer must have manifest.json.
        if (!fs::exists(alternative) || !anyEndsWith(names, ".coded"))
            refusePublishedLayerScan(name + " has no manifest.json");
        source.manifestPath = alternative;
    }
    // Only the text after the fifth character is examined, so "layer07" gives 0 * 10 + 7 = 7. The
    // size test keeps substr from throwing on a shorter name.
    const std::string digits = name.size() > 5 ? name.substr(5) : std::string();
    if (digits.size() != 2 || !isAsciiDigit(digits[0]) || !isAsciiDigit(digits[1]))
        refusePublishedLayerScan("cannot read a layer number out of '" + name + "'");
    source.layer = (digits[0] - '0') * 10 + (digits[1] - '0');

    const std::vector<std::string> names = listing(source.directory);
    std::string suffix;
    if (anyEndsWith(names, ".coded")) {
        if (anyEndsWith(names, "-deterministic.bin") || anyEndsWith(names, ".mxfp4tile"))
            refusePublishedLayerScan(
                name +
                " holds both coded-region files (ADR-0025) and uncoded payloads; a layer belongs to one "
                "container or the other");
        source.isCoded = true;
        suffix = ".coded";
    }
    // For w1 in a coded layer the ending is "-w1.mxfp4tile.coded". Whatever precedes it is free,
    // and the first match in listing order is taken.
    for (const ExpertProjection projection : allExpertProjections) {
        const std::string ending = "-" + std::string(text(projection)) + ".mxfp4tile" + suffix;
        const auto found =
            std::find_if(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(ending); });
        if (found != names.end()) source.containerFiles[projection] = *found;
    }
    // No containers at all is accepted as a layer without experts; one or two are refused.
    if (!source.containerFiles.empty() && source.containerFiles.size() != 3)
        refusePublishedLayerScan(name + " has " + std::to_string(source.containerFiles.size()) +
                                 " of 3 expert containers; a partially-downloaded layer is not usable");
    const std::string ending = "-deterministic.bin" + suffix;
    const auto found =
        std::find_if(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(ending); });
    if (found == names.end()) refusePublishedLayerScan(name + " has no deterministic blob");
    source.deterministicFile = *found;
    return source;
}

std::vector<LayerSource> scan(const std::string& artifactPath) {
    std::vector<std::string> names;
    // Seven characters leave two after "layer". A name like "layerXY" therefore gets through and
    // is refused by read, while "layer123" is skipped silently.
    for (const std::string& name : listing(artifactPath))
        if (name.starts_with("layer") && name.size() == 7) names.push_back(name);
    // Sorting before reading makes the first refused layer the same whatever order the file system
    // lists them in.
    std::sort(names.begin(), names.end());
    if (names.empty())
        refusePublishedLayerScan("no layerNN/ directory in " + artifactPath +
                                 "; this does not look like the published K3 artifact");
    std::vector<LayerSource> sources;
    for (const std::string& name : names) sources.push_back(LayerSource::read(name, artifactPath));
    std::stable_sort(sources.begin(), sources.end(),
                     [](const LayerSource& a, const LayerSource& b) { return a.layer < b.layer; });
    return sources;
}

bool isCoded(const std::string& artifactPath) {
    // scan refuses an artifact without layers, so the set holds one value, or two when the kinds
    // are mixed.
    std::set<bool> kinds;
    for (const LayerSource& source : scan(artifactPath)) kinds.insert(source.isCoded);
    if (kinds.size() != 1)
        refusePublishedLayerScan(artifactPath +
                                 " mixes coded and uncoded layers; a container is coded or not as a whole");
    return *kinds.begin();
}

std::string layerDirectoryName(std::int64_t layer) {
    char text[32];
    std::snprintf(text, sizeof text, "layer%02lld", static_cast<long long>(layer));
    return text;
}

std::vector<std::int64_t> identitySlotMap(std::int64_t count) {
    std::vector<std::int64_t> slots;
    for (std::int64_t expert = 0; expert < count; ++expert) slots.push_back(expert);
    // With a count of 12, slot 2 holds expert 10 because "10" sorts before "2". A count of zero or
    // less gives an empty map.
    std::sort(slots.begin(), slots.end(),
              [](std::int64_t a, std::int64_t b) { return std::to_string(a) < std::to_string(b); });
    return slots;
}

void placeSymlink(const fs::path& link, const fs::path& target) {
    // symlink_status looks at the link itself, so a dangling link is still recognised and
    // replaced.
    const fs::file_status status = fs::symlink_status(link);
    if (fs::is_symlink(status)) {
        // The stored target is compared as a path without resolving it, so another spelling of the
        // same place causes the link to be rewritten.
        if (fs::read_symlink(link) == target) return;
        fs::remove(link);
    } else if (fs::is_regular_file(status)) {
        fs::remove(link);
    } else if (fs::exists(status)) {
        refusePublishedLayerScan(link.string() + " is in the way of a link to " + target.string() +
                                 " and is not a link or a file");
    }
    fs::create_symlink(target, link);
}

}  // namespace corvane::PublishedArtifactLayout
