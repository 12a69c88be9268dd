/*
 * Turns the service's node ids into 64-bit file ids, sorts and checks file names, and makes and
 * recognises keys. The functions keep no state beyond two name tables, each built on its first
 * use.
 */
#include "framework/streaming/DriveNames.h"

#include <cstddef>

#include "framework/engine/UUID.h"
#include "framework/store/ExcludedNames.h"
#include "platform/crypto/Bytes.h"
#include "platform/crypto/Digest.h"
#include "platform/unicode/Unicode.h"

namespace vt::drive_names {

// The name tables are never destroyed: the volume host's threads and the drive's background loop
// may still look names up while the process exits.
const std::set<std::string>& localOnlyNames() {
    static const auto* names = new std::set<std::string>{
        ".DS_Store",        ".localized",          ".fseventsd", ".Spotlight-V100", ".TemporaryItems", ".DocumentRevisions-V100",
        ".apdisk",          ".VolumeIcon.icns",    ".metadata_never_index", ".com.apple.timemachine.donotpresent", "Icon\r",
    };
    return *names;
}

const std::set<std::string>& refusedNames() {
    static const auto* names = new std::set<std::string>{".Trashes", ".Trash"};
    return *names;
}

bool isLocalOnly(std::string_view name) { return isExcludedFromSync(name) || localOnlyNames().contains(std::string(name)); }

std::uint64_t fileID(std::string_view nodeId) {
    if (nodeId == "root") return rootID;
    const auto digest = crypto::sha256(bytesOf(nodeId));
    std::uint64_t v = 0;
    // Takes the first eight digest bytes, most significant first, so a node id gives the same
    // number on every run and machine.
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
    return hashedID(v);
}

// Clears the top bit, so the result stays positive as a signed 64-bit number, and lifts 0 to 15
// into 16 to 31: a prefix of 3 becomes 19, and 0 becomes 16.
std::uint64_t hashedID(std::uint64_t digestPrefix) {
    std::uint64_t v = digestPrefix & 0x7FFF'FFFF'FFFF'FFFFull;
    if (v < 16) v |= 0x10;
    return v;
}

bool isValidComponent(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || !fitsComponent(name)) return false;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    return unicode::isValidUtf8(name);
}

std::string folded(std::string_view name) { return unicode::comparisonForm(name); }

// NFC makes a precomposed é equal to e plus a combining accent, but case still counts: "A" and "a"
// differ.
bool sameName(std::string_view a, std::string_view b) { return a == b || unicode::nfc(a) == unicode::nfc(b); }

std::string newKey() { return randomUUID(true); }

// Hyphens must stand at offsets 8, 13, 18 and 23, with upper-case hex elsewhere; a lower-case key
// is rejected.
bool isKey(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace vt::drive_names
