// Whether a destination's volume tells names apart by case, judged at the nearest existing
// ancestor of the path, and the case-insensitive folding that decides which plan paths collide
// on a volume that does not.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// What one existing path's volume says about case; the probe is a seam for tests.
class CaseSensitivityProbe {
public:
    virtual ~CaseSensitivityProbe() = default;
    // True when names differing only in case are distinct; nothing when the path cannot be
    // examined (it does not exist).
    virtual std::optional<bool> caseSensitive(const std::string& path) const = 0;
};

// A folder with the case-folding attribute (FS_CASEFOLD_FL) is insensitive; otherwise the file
// system type decides: ext2-4, xfs, btrfs, f2fs, tmpfs, zfs and overlay are sensitive, vfat,
// exfat, cifs, hfsplus, fuse and any type not listed are insensitive.
class SystemCaseSensitivityProbe final : public CaseSensitivityProbe {
public:
    std::optional<bool> caseSensitive(const std::string& path) const override;
};

const CaseSensitivityProbe& systemCaseSensitivityProbe();

// The answer for the path itself or its nearest ancestor that answers; false (insensitive) when
// none does.
bool destinationIsCaseSensitive(const std::string& path, const CaseSensitivityProbe& probe);

// The text decomposed (NFD), case-folded and decomposed again, so canonically equivalent names
// and names differing only in case fold to the same key.
std::string foldedForCaseInsensitiveComparison(const std::string& text);

}  // namespace corvane
