#include "framework/store/FileKind.h"

#include <algorithm>
#include <initializer_list>

#include "platform/fs/FileSystem.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

struct KindList {
    FileKind kind;
    std::initializer_list<std::string_view> extensions;
};

// Looked up in this order; the first list that holds the extension wins.
const KindList kLists[] = {
    {FileKind::video, {"mov", "mp4", "m4v", "mkv", "avi", "mxf", "braw", "r3d", "webm", "prores", "insv", "lrv"}},
    {FileKind::photo,
     {"jpg", "jpeg", "png", "heic", "heif", "gif", "tif", "tiff", "raw", "dng", "cr2", "cr3", "nef", "arw", "raf", "psd",
      "webp"}},
    {FileKind::audio, {"wav", "aif", "aiff", "mp3", "m4a", "flac", "aac", "caf", "ogg"}},
    {FileKind::document,
     {"pdf", "doc", "docx", "pages", "key", "numbers", "xls", "xlsx", "ppt", "pptx", "txt", "md", "rtf", "csv"}},
};

// The extension of the last path component (trailing slashes ignored), by the one rule for a
// name's extension, so that a file's kind and its content type agree (".pdf" alone has none).
std::string_view extensionOf(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return fs::nameExtension(name);
}

}  // namespace

const std::array<FileKind, 5>& FileKind::allCases() {
    static const std::array<FileKind, 5> all = {video, photo, audio, document, other};
    return all;
}

FileKind FileKind::of(std::string_view name) {
    const std::string_view ext = extensionOf(name);
    if (ext.empty()) return other;
    const std::string lowered = unicode::lower(std::string(ext));
    for (const auto& list : kLists) {
        if (std::find(list.extensions.begin(), list.extensions.end(), lowered) != list.extensions.end()) return list.kind;
    }
    return other;
}

std::optional<FileKind> FileKind::fromRawValue(std::string_view raw) {
    for (FileKind k : allCases()) {
        if (k.rawValue() == raw) return k;
    }
    return std::nullopt;
}

std::string FileKind::rawValue() const {
    switch (kind_) {
        case video: return "video";
        case photo: return "photo";
        case audio: return "audio";
        case document: return "document";
        case other: return "other";
    }
    return "other";
}

std::string FileKind::label() const {
    switch (kind_) {
        case video: return "Video";
        case photo: return "Photos";
        case audio: return "Audio";
        case document: return "Documents";
        case other: return "Other";
    }
    return "Other";
}

}  // namespace vt
