#pragma once

// The drive's rules for names and ids: the fixed ids, the names kept on this machine only, the
// usual id of a node, what a name from the service must be to reach the host, the folded form
// names are compared in, and the keys naming staging copies and snapshots. StreamingDrive
// offers them under its own name too.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace vt::drive_names {

inline constexpr std::uint64_t rootID = 2;
inline constexpr std::uint64_t parentOfRootID = 1;

// Names kept on this machine only, whatever folder they are in.
const std::set<std::string>& localOnlyNames();
// Names the volume refuses to create.
const std::set<std::string>& refusedNames();
// Names kept on this machine only: the never-synced names and localOnlyNames().
bool isLocalOnly(std::string_view name);
// The usual id of a node: 2 for "root", otherwise taken from the SHA-256 of the node id,
// between 16 and 2^63 - 1.
std::uint64_t fileID(std::string_view nodeId);
// The hashed id for the first 8 digest bytes read big-endian: top bit cleared, and values below
// 16 (reserved ids) moved up by setting bit 4.
std::uint64_t hashedID(std::uint64_t digestPrefix);
// The longest name of one path component, in bytes.
inline constexpr std::size_t maxNameBytes = 255;
// Whether a name is short enough to be one path component.
inline bool fitsComponent(std::string_view name) { return name.size() <= maxNameBytes; }
// Whether a name from the service may be handed to the host as one path component: not
// empty, ".", "..", no "/" or NUL, at most 255 bytes, valid UTF-8.
bool isValidComponent(std::string_view name);
// The name in composed form, lower-cased: the key of the overlay and of listing order.
std::string folded(std::string_view name);
// Whether two spellings are one name: equal once composed (canonically equivalent). Case counts.
bool sameName(std::string_view a, std::string_view b);

// A random UUID in the form that names staging copies and snapshots.
std::string newKey();
// Whether text is a canonical upper-case UUID.
bool isKey(std::string_view text);

}  // namespace vt::drive_names
