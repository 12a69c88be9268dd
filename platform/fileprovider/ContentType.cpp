/*
 * Answers questions about file types from two constant tables: one links each type to its parents,
 * the other links file-name extensions to types. An extension lookup finds a row, builds the type
 * and then walks the parent links to confirm that it belongs under the requested supertype. The
 * reverse lookup reads the same extension table, where row order decides the result. The tables
 * refer to each other by identifier text alone, so a misspelt identifier compiles and shows up
 * only as a failed conformance or a missing extension.
 */
#include "platform/fileprovider/ContentType.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/fs/FileSystem.h"

namespace vt::fp {
namespace {

// A row's parents must match the identifier of another row exactly. A parent without a row still
// matches as a target, but the walk goes no higher from it.
struct TypeRow {
    std::string_view identifier;
    std::string_view parent;  // empty for the top of the tree
    std::string_view secondParent;
};

// The conformance tree of the types the drive meets. Each type names at most two parents.
constexpr std::array<TypeRow, 52> kTypes{{
    {"public.item", "", ""},
    {"public.content", "", ""},
    {"public.data", "public.item", ""},
    {"public.directory", "public.item", ""},
    {"public.folder", "public.directory", ""},
    {"public.symlink", "public.item", ""},
    {"public.text", "public.data", "public.content"},
    {"public.plain-text", "public.text", ""},
    {"public.utf8-plain-text", "public.plain-text", ""},
    {"public.source-code", "public.plain-text", ""},
    {"public.c-source", "public.source-code", ""},
    {"public.c-header", "public.source-code", ""},
    {"public.c-plus-plus-source", "public.source-code", ""},
    {"public.python-script", "public.source-code", ""},
    {"public.shell-script", "public.source-code", ""},
    {"com.netscape.javascript-source", "public.source-code", ""},
    {"public.json", "public.text", ""},
    {"public.xml", "public.text", ""},
    {"public.html", "public.text", ""},
    {"public.comma-separated-values-text", "public.plain-text", ""},
    {"net.daringfireball.markdown", "public.plain-text", ""},
    {"public.rtf", "public.text", ""},
    {"public.image", "public.data", "public.content"},
    {"public.jpeg", "public.image", ""},
    {"public.png", "public.image", ""},
    {"com.compuserve.gif", "public.image", ""},
    {"public.heic", "public.image", ""},
    {"public.tiff", "public.image", ""},
    {"org.webmproject.webp", "public.image", ""},
    {"public.svg-image", "public.image", "public.xml"},
    {"com.adobe.pdf", "public.data", "public.content"},
    {"public.audiovisual-content", "public.data", "public.content"},
    {"public.movie", "public.audiovisual-content", ""},
    {"public.mpeg-4", "public.movie", ""},
    {"com.apple.quicktime-movie", "public.movie", ""},
    {"public.avi", "public.movie", ""},
    {"public.audio", "public.audiovisual-content", ""},
    {"public.mp3", "public.audio", ""},
    {"com.microsoft.waveform-audio", "public.audio", ""},
    {"public.aac-audio", "public.audio", ""},
    {"org.xiph.flac", "public.audio", ""},
    {"public.archive", "public.data", ""},
    {"public.zip-archive", "public.archive", ""},
    {"org.gnu.gnu-zip-archive", "public.archive", ""},
    {"public.tar-archive", "public.archive", ""},
    {"org.openxmlformats.wordprocessingml.document", "public.data", "public.content"},
    {"org.openxmlformats.spreadsheetml.sheet", "public.data", "public.content"},
    {"org.openxmlformats.presentationml.presentation", "public.data", "public.content"},
    {"com.microsoft.word.doc", "public.data", "public.content"},
    {"com.microsoft.excel.xls", "public.data", "public.content"},
    {"public.executable", "public.item", ""},
    {"public.unix-executable", "public.data", "public.executable"},
}};

// Extensions are compared with lowered input, so an upper-case letter in a row would keep it from
// matching. The array size below must change with the rows: too many rows fail to compile, and too
// few leave blank ones at the end.
struct ExtensionRow {
    std::string_view extension;  // lower case
    std::string_view identifier;
};

// The first row of a type gives its preferred extension.
constexpr std::array<ExtensionRow, 54> kExtensions{{
    {"txt", "public.plain-text"},       {"text", "public.plain-text"},
    {"c", "public.c-source"},           {"h", "public.c-header"},
    {"cpp", "public.c-plus-plus-source"}, {"cc", "public.c-plus-plus-source"},
    {"py", "public.python-script"},     {"sh", "public.shell-script"},
    {"js", "com.netscape.javascript-source"}, {"json", "public.json"},
    {"xml", "public.xml"},              {"html", "public.html"},
    {"htm", "public.html"},             {"csv", "public.comma-separated-values-text"},
    {"md", "net.daringfireball.markdown"}, {"markdown", "net.daringfireball.markdown"},
    {"rtf", "public.rtf"},              {"jpg", "public.jpeg"},
    {"jpeg", "public.jpeg"},            {"png", "public.png"},
    {"gif", "com.compuserve.gif"},      {"heic", "public.heic"},
    {"tif", "public.tiff"},             {"tiff", "public.tiff"},
    {"webp", "org.webmproject.webp"},   {"svg", "public.svg-image"},
    {"pdf", "com.adobe.pdf"},           {"mp4", "public.mpeg-4"},
    {"m4v", "public.mpeg-4"},           {"mov", "com.apple.quicktime-movie"},
    {"avi", "public.avi"},              {"mp3", "public.mp3"},
    {"wav", "com.microsoft.waveform-audio"}, {"aac", "public.aac-audio"},
    {"m4a", "public.aac-audio"},        {"flac", "org.xiph.flac"},
    {"zip", "public.zip-archive"},      {"gz", "org.gnu.gnu-zip-archive"},
    {"tgz", "org.gnu.gnu-zip-archive"}, {"tar", "public.tar-archive"},
    {"docx", "org.openxmlformats.wordprocessingml.document"},
    {"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
    {"pptx", "org.openxmlformats.presentationml.presentation"},
    {"doc", "com.microsoft.word.doc"},  {"xls", "com.microsoft.excel.xls"},
    {"bin", "public.data"},             {"dat", "public.data"},
    {"log", "public.plain-text"},       {"yaml", "public.plain-text"},
    {"yml", "public.plain-text"},       {"ini", "public.plain-text"},
    {"cfg", "public.plain-text"},       {"conf", "public.plain-text"},
    {"hpp", "public.c-header"},
}};

// A linear scan; null means that the identifier has no row.
const TypeRow* findType(std::string_view identifier) {
    for (const auto& row : kTypes) {
        if (row.identifier == identifier) return &row;
    }
    return nullptr;
}

bool conformsTo(std::string_view identifier, std::string_view target, int depth) {
    // Tested before the lookup, so an identifier without a row still conforms to itself.
    if (identifier == target) return true;
    // Ends the recursion if an edit to the table ever makes a cycle. The longest chain now, from
    // public.c-source up to public.item, takes 5 steps, so real types stay well under the limit.
    if (depth > 16) return false;
    const TypeRow* row = findType(identifier);
    if (row == nullptr) return false;
    return (!row->parent.empty() && conformsTo(row->parent, target, depth + 1)) ||
           (!row->secondParent.empty() && conformsTo(row->secondParent, target, depth + 1));
}

}  // namespace

// These factories must spell identifiers exactly as kTypes does, because the constructor checks
// nothing.
UTType UTType::item() { return UTType("public.item"); }
// A second root beside public.item: content does not conform to item, and a type may have one
// without the other. public.zip-archive, for example, is an item and data but not content.
UTType UTType::content() { return UTType("public.content"); }
UTType UTType::data() { return UTType("public.data"); }
// Lies below directory, so a folder conforms to directory() but a plain directory does not conform
// to folder().
UTType UTType::folder() { return UTType("public.folder"); }
UTType UTType::directory() { return UTType("public.directory"); }
// Sits directly under public.item, so a link does not conform to data().
UTType UTType::symbolicLink() { return UTType("public.symlink"); }
UTType UTType::text() { return UTType("public.text"); }
UTType UTType::plainText() { return UTType("public.plain-text"); }
UTType UTType::image() { return UTType("public.image"); }
UTType UTType::jpeg() { return UTType("public.jpeg"); }
UTType UTType::png() { return UTType("public.png"); }
UTType UTType::pdf() { return UTType("com.adobe.pdf"); }
UTType UTType::movie() { return UTType("public.movie"); }
UTType UTType::audio() { return UTType("public.audio"); }
UTType UTType::archive() { return UTType("public.archive"); }

// "JPG" with image() as the supertype is lowered to "jpg", finds public.jpeg and returns it, since
// that type lies below public.image. The same extension with text() gives nothing.
std::optional<UTType> UTType::fromFilenameExtension(std::string_view extension, const UTType& supertype) {
    // The longest extension in the table, "markdown", has 8 characters, so the limit of 32 loses
    // no match and keeps the copy below small.
    if (extension.empty() || extension.size() > 32) return std::nullopt;
    std::string lower(extension);
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which bytes of non-ASCII text would be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& row : kExtensions) {
        if (row.extension == lower) {
            UTType found{std::string(row.identifier)};
            if (found.conforms(supertype)) return found;
            // Each extension has a single row, so there is no later match to try once the
            // supertype check fails.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool UTType::conforms(const UTType& other) const { return conformsTo(identifier_, other.identifier_, 0); }

// Returns the first row's extension, so public.jpeg gives "jpg" and public.plain-text gives "txt"
// although "log" and "yaml" map to it as well; reordering rows changes these answers. Parents are
// not consulted: public.utf8-plain-text has no row of its own and gives nothing.
std::optional<std::string> UTType::preferredFilenameExtension() const {
    for (const auto& row : kExtensions) {
        if (row.identifier == identifier_) return std::string(row.extension);
    }
    return std::nullopt;
}

std::string pathExtension(std::string_view filename) {
    const auto slash = filename.rfind('/');
    // Cuts everything up to the last slash so that a dot in a folder name is not taken for the
    // extension: "v1.2/readme" is looked up as "readme". The view is a by-value parameter, so the
    // caller's is unchanged.
    if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
    return std::string(fs::nameExtension(filename));
}

}  // namespace vt::fp
