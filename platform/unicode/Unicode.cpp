#include "platform/unicode/Unicode.h"

#include <algorithm>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace vt::unicode {

namespace {

// ICU builds its singletons lazily behind its own once-flags, which the thread checker
// cannot see into (the library is not instrumented). Taking them once behind a C++ static
// gives every thread a visible hand-over of the finished object.
const icu::Normalizer2* nfcInstance() {
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
        return U_FAILURE(status) ? nullptr : normalizer;
    }();
    return instance;
}

const icu::Locale& rootLocale() {
    // Never destroyed: names are folded on detached workers that may run while the process exits.
    static const auto* root = new icu::Locale(icu::Locale::getRoot());
    return *root;
}

}  // namespace

std::string nfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = nfcInstance();
    if (normalizer == nullptr) throw std::runtime_error("Unicode normalisation is unavailable");
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // Skip the copy for text that is already composed, the common case for names.
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status) && isValidUtf8(utf8)) return std::string(utf8);
    status = U_ZERO_ERROR;
    icu::UnicodeString out = normalizer->normalize(source, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::string lower(std::string_view utf8) {
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // Final-sigma is the one context rule of the root locale; taking it out leaves a mapping
    // that depends on each code point alone.
    source.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x03A3)), icu::UnicodeString(static_cast<UChar32>(0x03C3)));
    source.toLower(rootLocale());
    std::string result;
    source.toUTF8String(result);
    return result;
}

std::string upper(std::string_view utf8) {
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    source.toUpper(rootLocale());
    std::string result;
    source.toUTF8String(result);
    return result;
}

std::string comparisonForm(std::string_view utf8) {
    // Plain ASCII, most names: already composed, and the root locale lowers only A-Z in it.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(utf8);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return lower(nfc(utf8));
}

bool isValidUtf8(std::string_view bytes) {
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool isWhiteSpace(char32_t codePoint) { return u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0; }

std::string_view prefix(std::string_view utf8, PrefixLimit limit) {
    std::size_t end = 0;
    std::size_t count = 0;  // characters before i
    for (std::size_t i = 0; i <= utf8.size(); ++i) {
        if (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (i > limit.bytes) break;
        end = i;
        if (count == limit.codePoints) break;
        ++count;
    }
    return utf8.substr(0, end);
}

}  // namespace vt::unicode
