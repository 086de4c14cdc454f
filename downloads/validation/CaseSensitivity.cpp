/*
 * Answers whether names differing only in case are distinct at a destination, and builds the
 * comparison key for volumes where they are not. destinationIsCaseSensitive walks up from the path
 * and puts the question to a probe until one level answers. The system probe looks at the folder's
 * own flag first and at the file system type second.
 */
#include "downloads/validation/CaseSensitivity.hpp"

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/paths/PathNormaliser.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane {

namespace {

// File system magic numbers not in every kernel header.
constexpr long exfatMagic = 0x2011BAB0;
constexpr long cifsMagic = 0xFF534D42;
constexpr long smb2Magic = 0xFE534D42;
constexpr long hfsplusMagic = 0x482b;
constexpr long fuseMagic = 0x65735546;
constexpr long xfsMagic = 0x58465342;
constexpr long btrfsMagic = 0x9123683E;
constexpr long f2fsMagic = 0xF2F52010;
constexpr long zfsMagic = 0x2FC12FC1;
constexpr long overlayMagic = 0x794c7630;
constexpr long ext4Magic = 0xEF53;  // ext2, ext3 and ext4 share it
constexpr long tmpfsMagic = 0x01021994;

std::optional<bool> sensitivityOfType(long type) {
    switch (type) {
        case ext4Magic:
        case xfsMagic:
        case btrfsMagic:
        case f2fsMagic:
        case tmpfsMagic:
        case zfsMagic:
        case overlayMagic:
            return true;
        case MSDOS_SUPER_MAGIC:
        case exfatMagic:
        case cifsMagic:
        case smb2Magic:
        case hfsplusMagic:
        case fuseMagic:
            return false;
        // Insensitive is the cautious answer: it can refuse a plan needlessly, while the opposite
        // could let two planned files land on one name.
        default:
            return false;
    }
}

}  // namespace

std::optional<bool> SystemCaseSensitivityProbe::caseSensitive(const std::string& path) const {
    OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_DIRECTORY));
    if (!fd.isOpen()) {
        // Not a folder (or not readable): the file system type alone decides.
        struct statfs facts {};
        // No answer here sends destinationIsCaseSensitive on to the parent folder.
        if (::statfs(path.c_str(), &facts) != 0) return std::nullopt;
        return sensitivityOfType(static_cast<long>(facts.f_type));
    }
    int flags = 0;
    // The flag belongs to the single folder, so it overrules the type: a folding folder on ext4 is
    // insensitive. An ioctl that fails says nothing, and the type decides.
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0) return false;
    struct statfs facts {};
    if (::fstatfs(fd.get(), &facts) != 0) return std::nullopt;
    return sensitivityOfType(static_cast<long>(facts.f_type));
}

const CaseSensitivityProbe& systemCaseSensitivityProbe() {
    static const SystemCaseSensitivityProbe probe;
    return probe;
}

bool destinationIsCaseSensitive(const std::string& path, const CaseSensitivityProbe& probe) {
    std::string current = normalisePathLexically(path);
    while (true) {
        // For "/data/models/new" where only "/data" exists, the system probe is asked three times
        // and the third answer counts.
        if (const auto answer = probe.caseSensitive(current)) return *answer;
        const auto slash = current.find_last_of('/');
        std::string parent = slash == std::string::npos || slash == 0 ? std::string("/") : current.substr(0, slash);
        // The root is its own parent, which ends the loop.
        if (parent == current) return false;
        current = std::move(parent);
    }
}

// Full case folding can change the length: "Straße" and "STRASSE" both become "strasse". If ICU
// fails, the text comes back unchanged.
std::string foldedForCaseInsensitiveComparison(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    value = nfd->normalize(value, status);
    value.foldCase(U_FOLD_CASE_DEFAULT);
    value = nfd->normalize(value, status);
    // One check covers both normalisations, because ICU calls do nothing once the status holds a
    // failure.
    if (U_FAILURE(status)) return text;
    std::string folded;
    value.toUTF8String(folded);
    return folded;
}

}  // namespace corvane
