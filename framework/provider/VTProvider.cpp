#include "framework/provider/VTProvider.h"

#include <utility>

#include "framework/api/APIError.h"
#include "framework/engine/EngineError.h"
#include "framework/store/ExcludedNames.h"
#include "framework/store/VTPaths.h"
#include "platform/fs/FileSystem.h"

namespace vt {

VTProvider::VTProvider(std::shared_ptr<DriveMirror> mirror, TemporaryDirectory temporaryDirectoryCallback)
    : temporaryDirectory(temporaryDirectoryCallback ? std::move(temporaryDirectoryCallback)
                                                    : TemporaryDirectory(&VTProvider::defaultTemporaryDirectory)),
      signal([] {}),
      requestDownload([](const std::string&) {}),
      mirror_(std::move(mirror)),
      engineCache_(mirror_, VTPaths::sessionFile()) {}

VTProvider::~VTProvider() = default;

std::filesystem::path VTProvider::defaultTemporaryDirectory() {
    // Materialised files hold decrypted contents: their folder is the user's alone.
    const auto folder = VTPaths::shared() / "Temporary";
    fs::makePrivateFolders(folder);
    fs::setMode(folder, 0700);
    return folder;
}

std::shared_ptr<Engine> VTProvider::engine() { return engineCache_.engine(); }

fp::Error VTProvider::fpError(std::exception_ptr failure) {
    using fp::ErrorCode;
    try {
        std::rethrow_exception(failure);
    } catch (const fp::Error& e) {
        return e;
    } catch (const EngineError& e) {
        switch (e.kind()) {
            case EngineError::Kind::notFound: return fp::Error::nonExistentItem(VTItem::identifier(e.payload()));
            case EngineError::Kind::signedOut:
            case EngineError::Kind::locked: return fp::Error::fileProvider(ErrorCode::notAuthenticated);
            case EngineError::Kind::cancelled: return fp::Error::userCancelled();
            default: return fp::Error::bridging(failure);
        }
    } catch (const NetworkError&) {
        return fp::Error::fileProvider(ErrorCode::serverUnreachable);
    } catch (const APIError& e) {
        if (e.isAuth()) return fp::Error::fileProvider(ErrorCode::notAuthenticated);
        if (e.isQuota() || e.isPaymentRequired()) return fp::Error::fileProvider(ErrorCode::insufficientQuota);
        if (e.isGone()) return fp::Error::fileProvider(ErrorCode::noSuchItem);
        if (e.isConflict()) return fp::Error::fileProvider(ErrorCode::filenameCollision);
        // Busy or failing, not every transient failure: an exchange with no HTTP answer (0) is
        // not taken for an unreachable server and ends below.
        if (e.isBusyOrFailing()) return fp::Error::fileProvider(ErrorCode::serverUnreachable);
        return fp::Error::fileProvider(ErrorCode::cannotSynchronize);
    } catch (const CancellationError&) {
        // A cancelled task stops at its sleeps, lock waits, task groups and transfers with this
        // error: for the system that is the user's cancellation too.
        return fp::Error::userCancelled();
    } catch (...) {
        return fp::Error::bridging(failure);
    }
}

// The streaming drive asks the same rule, so it lives with the store.
bool VTProvider::isExcluded(std::string_view name) { return isExcludedFromSync(name); }

std::string VTProvider::parentNodeId(const fp::ItemIdentifier& parent) const {
    if (parent.isTrashContainer()) throw fp::Error::fileProvider(fp::ErrorCode::cannotSynchronize);
    return VTItem::nodeId(parent).value_or(std::string(DriveMirror::rootId));
}

std::shared_ptr<VTItem> VTProvider::item(const fp::ItemIdentifier& identifier) {
    const auto id = VTItem::nodeId(identifier);
    if (!id) throw fp::Error::fileProvider(fp::ErrorCode::noSuchItem);
    auto current = engine();
    auto found = VTItem::read(*mirror_, *id);
    if (!found) {
        current->sync();
        found = VTItem::read(*mirror_, *id);
    }
    if (!found || found->node().purged) throw fp::Error::nonExistentItem(identifier);
    return std::make_shared<VTItem>(std::move(*found));
}

}  // namespace vt
