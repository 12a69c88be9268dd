#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "framework/engine/EngineError.h"
#include "framework/engine/UUID.h"
#include "framework/provider/VTProvider.h"
#include "platform/fs/FileSystem.h"

namespace vt {
namespace {

// A new file for decrypted contents, named by a fresh UUID in the temporary folder: private to
// the user from the start and never an existing file. Removed again unless kept.
class MaterialisedFile {
public:
    explicit MaterialisedFile(const std::filesystem::path& folder) : path_(folder / randomUUID(true)) {
        fs::createPrivateFile(path_);
    }
    ~MaterialisedFile() {
        if (kept_) return;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    MaterialisedFile(const MaterialisedFile&) = delete;
    MaterialisedFile& operator=(const MaterialisedFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // The file now belongs to the system.
    std::filesystem::path keep() {
        kept_ = true;
        return path_;
    }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

}  // namespace

VTProvider::Materialised VTProvider::fetchContents(const fp::ItemIdentifier& identifier, fp::Progress& progress) {
    auto found = item(identifier);
    auto current = engine();
    const LocalNode& node = found->node();
    // A folder has no contents: refused before any file is made.
    if (node.isFolder) throw EngineError::notAFile();
    MaterialisedFile file(temporaryDirectory());
    progress.setTotalUnitCount(std::max<std::int64_t>(node.size, 1));
    current->download(
        node, file.path(), std::nullopt, [&progress] { return progress.isCancelled(); },
        [&progress](std::int64_t written, std::int64_t) { progress.setCompletedUnitCount(written); });
    return Materialised{file.keep(), std::move(found)};
}

VTProvider::PartialMaterialised VTProvider::fetchPartialContents(const fp::ItemIdentifier& identifier,
                                                                 fp::ByteRange range, std::int64_t alignment) {
    auto found = item(identifier);
    auto current = engine();
    MaterialisedFile file(temporaryDirectory());
    const auto [start, length] = current->downloadRange(found->node(), range.location(), range.length(),
                                                        std::max<std::int64_t>(alignment, 1), file.path());
    // Past the end of the file there is nothing to hold: an empty range, never a negative one.
    return PartialMaterialised{file.keep(), std::move(found), fp::ByteRange(start, std::max<std::int64_t>(length, 0))};
}

}  // namespace vt
