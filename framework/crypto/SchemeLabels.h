#pragma once

#include <string_view>

// The fixed ASCII labels of the key scheme, used as HKDF info and as AES-GCM associated data.
// They are part of the stored and transmitted formats: once data exists under them they never
// change, and every writer and reader uses these exact bytes.
namespace vt::SchemeLabels {

inline constexpr std::string_view wrapInfo = "vt-wrap1";        // HKDF info of the wrap subkey
inline constexpr std::string_view nameInfo = "vt-name1";        // HKDF info of the name subkey
inline constexpr std::string_view tagInfo = "vt-tag1";          // HKDF info of the tag subkey
inline constexpr std::string_view recoveryInfo = "vt-recovery1"; // HKDF info of the recovery wrapping key
inline constexpr std::string_view fileKey = "vt-fk1";           // associated data of a wrapped file key
inline constexpr std::string_view privateKey = "vt-pk1";        // associated data of the wrapped private key
inline constexpr std::string_view masterKey = "vt-mk1";         // associated data of the wrapped master key
// A sealed name deliberately shares its label with the name subkey's derivation info.
inline constexpr std::string_view name = nameInfo;
inline constexpr std::string_view piece = "vt-piece1";          // first bytes of a piece's associated data
inline constexpr std::string_view requestInfo = "vt-request1";  // HKDF info of a file request's key-encryption key
inline constexpr std::string_view requestKey = "vt-rk1";        // associated data of a request's sealed file key
inline constexpr std::string_view requestName = "vt-rn1";       // associated data of a request's sealed name

// Salts of the key derivations.
inline constexpr std::string_view subkeySalt = "k7q";
inline constexpr std::string_view recoverySaltPrefix = "m4z/harbor-k/";
inline constexpr std::string_view requestSaltPrefix = "p2w/lantern/";

}  // namespace vt::SchemeLabels
