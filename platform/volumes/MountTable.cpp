/*
 * Turns mountinfo text into owned entries and finds the one that holds a path. Parsing splits each
 * line into views, checks its shape and numbers, and only then copies the fields into an entry.
 * The lookup trusts the kernel's mount id first and falls back to device number and path prefix,
 * so the table passed in should describe the same mount namespace as the calling process.
 */
#include "platform/volumes/MountTable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

std::string unescapeOctal(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    auto isOct = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs a backslash and three octal digits, all inside the field; anything else is copied
        // literally.
        if (field[i] == '\\' && i + 3 < field.size() && isOct(field[i + 1]) && isOct(field[i + 2]) &&
            isOct(field[i + 3])) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Values from 256 up, such as "\777",
            // do not fit a byte and stay as written.
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

template <typename T>
bool parseNumber(std::string_view text, T& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12x" fails, as do empty text and values too large for
    // T.
    return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool isPrefixPath(const std::string& prefix, const std::string& path) {
    // The root needs its own case: it already ends in a slash, so the check on the following
    // character would fail for "/data".
    if (prefix == "/") return true;
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    // The match must end at a component boundary: "/data" holds "/data/x" but not "/database".
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

bool MountEntry::isReadOnly() const {
    std::string_view opts = options;
    while (!opts.empty()) {
        auto comma = opts.find(',');
        // Compares whole options, so "errors=remount-ro" does not count. On the last option comma
        // is npos and substr takes the rest.
        if (opts.substr(0, comma) == "ro") return true;
        if (comma == std::string_view::npos) break;
        opts.remove_prefix(comma + 1);
    }
    return false;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> table;
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        auto fields = splitSpaces(line);
        // id parent major:minor root mountpoint options [optional...] - fstype source superopts
        std::size_t separator = 0;
        // Six fixed fields come first, then any number of optional ones, so the "-" has to be
        // searched for. Index 0 can then stand for not found.
        for (std::size_t i = 6; i < fields.size(); ++i)
            if (fields[i] == "-") {
                separator = i;
                break;
            }
        // File system type and source must follow the separator; the super options may be absent.
        if (fields.size() < 6 || separator == 0 || separator + 3 > fields.size()) continue;
        MountEntry entry;
        auto colon = fields[2].find(':');
        if (colon == std::string_view::npos || !parseNumber(fields[0], entry.mountId) ||
            !parseNumber(fields[1], entry.parentId) || !parseNumber(fields[2].substr(0, colon), entry.major) ||
            !parseNumber(fields[2].substr(colon + 1), entry.minor))
            continue;
        entry.root = unescapeOctal(fields[3]);
        entry.mountPoint = unescapeOctal(fields[4]);
        entry.options = std::string(fields[5]);
        entry.fsType = unescapeOctal(fields[separator + 1]);
        entry.source = unescapeOctal(fields[separator + 2]);
        if (separator + 3 < fields.size()) entry.superOptions = std::string(fields[separator + 3]);
        table.push_back(std::move(entry));
    }
    return table;
}

std::vector<MountEntry> readMountTable(const std::string& mountInfoPath) {
    std::ifstream in(mountInfoPath);
    if (!in) return {};
    std::stringstream buffer;
    // Reads to the end of the stream, since files under /proc do not report their real size.
    buffer << in.rdbuf();
    return parseMountInfo(buffer.str());
}

std::optional<MountEntry> mountContaining(const std::string& path, const std::vector<MountEntry>& table) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return std::nullopt;
    // If the id is not in the table, for example because the table was read before the mount was
    // made, the search below still runs.
    if (sx.stx_mask & STATX_MNT_ID) {
        for (const auto& entry : table)
            if (entry.mountId == sx.stx_mnt_id) return entry;
    }
    const MountEntry* best = nullptr;
    for (const auto& entry : table) {
        if (entry.major != sx.stx_dev_major || entry.minor != sx.stx_dev_minor) continue;
        if (!isPrefixPath(entry.mountPoint, path)) continue;
        // With "/" and "/data" on the same device, "/data/x" matches both and the longer mount
        // point wins. For equal mount points >= picks the later entry.
        if (!best || entry.mountPoint.size() >= best->mountPoint.size()) best = &entry;
    }
    if (best) return *best;
    return std::nullopt;
}

}  // namespace corvane
