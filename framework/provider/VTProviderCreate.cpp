// Creation of folders and files the user makes in the file browser, and the notice after a
// large upload.

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "framework/engine/UUID.h"
#include "framework/provider/VTProvider.h"
#include "framework/provider/VTProviderSupport.h"
#include "framework/store/SettingsStore.h"
#include "framework/store/VTNotify.h"
#include "platform/fs/FileSystem.h"

namespace vt {
namespace {

using provider_detail::fileSize;
using provider_detail::milliseconds;

constexpr std::int64_t largeUploadBytes = 200000000;

// The stand-in for a file created without contents: empty, the user's alone, and never an
// existing file (a name collision or a planted link fails instead of being written through).
class EmptyContents {
public:
    explicit EmptyContents(const std::filesystem::path& folder) : path_(folder / randomUUID()) {
        fs::createPrivateFile(path_);
    }
    ~EmptyContents() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    EmptyContents(const EmptyContents&) = delete;
    EmptyContents& operator=(const EmptyContents&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

bool isSymbolicLink(const std::filesystem::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::shared_ptr<VTItem> VTProvider::create(const fp::Item& itemTemplate, fp::ItemFields,
                                           const std::optional<std::filesystem::path>& contents,
                                           bool mayAlreadyExist, fp::Progress& progress) {
    auto engine = this->engine();
    const std::string name = itemTemplate.filename();
    if (isExcluded(name)) throw fp::Error::fileProvider(fp::ErrorCode::excludedFromSync);
    const std::string parentId = parentNodeId(itemTemplate.parentItemIdentifier());

    // Links are refused before anything reaches the service, the parent's sync included: the
    // template's type says so, or the contents the system hands over are a link themselves.
    const auto type = itemTemplate.contentType();
    const bool isFolder = type && type->conforms(fp::UTType::folder());
    if (!isFolder && ((type && type->conforms(fp::UTType::symbolicLink())) || (contents && isSymbolicLink(*contents)))) {
        throw fp::Error::fileProvider(fp::ErrorCode::excludedFromSync);
    }

    if (!mirror_->node(parentId)) engine->sync();

    if (isFolder) {
        if (mayAlreadyExist) {
            if (auto existing = mirror_->child(parentId, name); existing && existing->isFolder) {
                return std::make_shared<VTItem>(std::move(*existing), *mirror_);
            }
        }
        auto folder = engine->createFolderAvoidingConflicts(parentId, name);
        return std::make_shared<VTItem>(std::move(folder), *mirror_);
    }

    std::optional<EmptyContents> empty;
    if (!contents) empty.emplace(temporaryDirectory());
    const std::filesystem::path& file = contents ? *contents : empty->path();
    const std::int64_t size = fileSize(file);

    if (mayAlreadyExist) {
        // The system may replay a creation that already reached the service: the same name and
        // size stand for the same file.
        if (auto existing = mirror_->child(parentId, name); existing && !existing->isFolder && existing->size == size) {
            return std::make_shared<VTItem>(std::move(*existing), *mirror_);
        }
    }

    progress.setTotalUnitCount(std::max<std::int64_t>(size, 1));
    auto node = uploadNumbered(*engine, file, parentId, name, milliseconds(itemTemplate.contentModificationDate()),
                               progress);
    notifyUploaded(node);
    return std::make_shared<VTItem>(std::move(node), *mirror_);
}

LocalNode VTProvider::uploadNumbered(Engine& engine, const std::filesystem::path& file, const std::string& parentId,
                                     const std::string& name, std::optional<std::int64_t> mtimeMs,
                                     fp::Progress& progress) {
    return engine.uploadAvoidingConflicts(
        file, parentId, name,
        {.mtime = mtimeMs,
         .isCancelled = [&progress] { return progress.isCancelled(); },
         .progress = [&progress](const Engine::UploadProgress& p) { progress.setCompletedUnitCount(p.sent); }});
}

void VTProvider::notifyUploaded(const LocalNode& node) {
    if (node.size <= largeUploadBytes || !SettingsStore::load().notifyOnUploadDone) return;
    mirror_->setMeta("lastUploadDone", node.name);
    VTNotify::post(VTNotify::toast);
}

void VTProvider::storeNotice(const std::string& text) {
    mirror_->setMeta("toast", text);
    VTNotify::post(VTNotify::toast);
}

}  // namespace vt
