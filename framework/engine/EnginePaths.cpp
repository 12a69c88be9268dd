#include <utility>
#include <vector>

#include "framework/engine/Engine.h"
#include "platform/tasks/Clock.h"

namespace vt {

namespace {

// The non-empty components of a slash-separated path; there is no escaping.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

const std::string kRoot(DriveMirror::rootId);

}  // namespace

std::optional<LocalNode> Engine::nodeAtPath(const std::string& path) {
    auto current = mirror_->node(kRoot);
    for (const auto& component : components(path)) {
        if (!current) return std::nullopt;
        current = mirror_->child(current->id, component);
    }
    return current;
}

LocalNode Engine::ensureFolder(const std::string& path) {
    if (!mirror_->node(kRoot)) sync();
    auto root = mirror_->node(kRoot);
    if (!root) throw NetworkError::offline("Vantrel is still reading your file list. Try again in a moment.");

    LocalNode current = std::move(*root);
    for (const auto& component : components(path)) {
        auto existing = mirror_->child(current.id, component);
        if (existing && existing->isFolder) {
            current = std::move(*existing);
            continue;
        }
        try {
            current = createFolder(current.id, component, std::nullopt, Clock::nowMs());
        } catch (const APIError& error) {
            if (!error.isConflict()) throw;
            // Someone else holds the name: look again after a sync. The service names the node
            // that holds it, which also finds names the mirror stores in another form. Only a
            // live folder in this very folder will do; a file of that name is not "the folder".
            sync();
            std::optional<LocalNode> holder;
            if (error.existingId()) holder = mirror_->node(*error.existingId());
            if (!holder) holder = mirror_->child(current.id, component);
            const bool usable = holder && holder->isFolder && !holder->isDeleted() && !holder->purged &&
                                holder->parentId == current.id;
            if (!usable) throw;
            current = std::move(*holder);
        }
    }
    return current;
}

}  // namespace vt
