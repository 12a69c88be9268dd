/*
 * Supplies the default answer to each request: the feature-unsupported error. Requests with a
 * completion go through unsupported(), which returns a progress and starts a task that reports the
 * error. As the completions differ in their parameters, each method wraps its own in a lambda that
 * takes just the Error and fills the other places with empty values. The request's arguments are
 * ignored, so nothing is looked up or changed.
 */
#include "platform/fileprovider/ReplicatedExtension.h"

#include "platform/tasks/Task.h"

namespace vt::fp {
namespace {

// Completes on another task, as a real request would, so callers never see a re-entrant call.
template <typename Done>
std::shared_ptr<Progress> unsupported(Done done) {
    // One unit stands for the whole request. No cancellation handler is set, so cancelling this
    // progress does not hold back the completion.
    auto progress = Progress::make(1);
    // The callable is moved into the task because this function returns without waiting for it; a
    // captured reference could outlive what it refers to. The lambda is mutable so that a Done
    // with a non-const call operator can be used too.
    spawnTask([done = std::move(done)]() mutable { done(Error::featureUnsupported()); });
    return progress;
}

}  // namespace

std::shared_ptr<Progress> ReplicatedExtension::item(const ItemIdentifier&, const Request&, ItemCompletion completion) {
    return unsupported([completion = std::move(completion)](Error e) { completion(nullptr, std::move(e)); });
}

std::shared_ptr<Enumerator> ReplicatedExtension::enumerator(const ItemIdentifier&, const Request&) {
    // There is no completion to carry the error here, so it is thrown straight to the caller,
    // before any task is started.
    throw Error::featureUnsupported();
}

std::shared_ptr<Progress> ReplicatedExtension::fetchContents(const ItemIdentifier&, const std::optional<ItemVersion>&,
                                                             const Request&, FetchCompletion completion) {
    return unsupported(
        [completion = std::move(completion)](Error e) { completion(std::nullopt, nullptr, std::move(e)); });
}

std::shared_ptr<Progress> ReplicatedExtension::fetchPartialContents(const ItemIdentifier&,
                                                                    const std::optional<ItemVersion>&, const Request&,
                                                                    ByteRange, std::int64_t, FetchContentsOptions,
                                                                    PartialFetchCompletion completion) {
    return unsupported([completion = std::move(completion)](Error e) {
        // No file, no item and an empty range at 0: a caller has to look at the error before it
        // uses the range.
        completion(std::nullopt, nullptr, ByteRange(0, 0), MaterializationFlags::none, std::move(e));
    });
}

std::shared_ptr<Progress> ReplicatedExtension::createItem(ItemPtr, ItemFields, const std::optional<std::filesystem::path>&,
                                                          CreateItemOptions, const Request&,
                                                          ChangeCompletion completion) {
    return unsupported([completion = std::move(completion)](Error e) {
        // No fields are left pending and no new fetch of the contents is asked for, so the error
        // is the only news in this answer.
        completion(nullptr, ItemFields::none, false, std::move(e));
    });
}

std::shared_ptr<Progress> ReplicatedExtension::deleteItem(const ItemIdentifier&, const ItemVersion&, DeleteItemOptions,
                                                          const Request&, Completion completion) {
    return unsupported([completion = std::move(completion)](Error e) { completion(std::move(e)); });
}

std::shared_ptr<Progress> ReplicatedExtension::performAction(const std::string&, const std::vector<ItemIdentifier>&,
                                                             Completion completion) {
    return unsupported([completion = std::move(completion)](Error e) { completion(std::move(e)); });
}

std::shared_ptr<Progress> ReplicatedExtension::modifyItem(ItemPtr, const ItemVersion&, ItemFields,
                                                          const std::optional<std::filesystem::path>&,
                                                          ModifyItemOptions, const Request&,
                                                          ChangeCompletion completion) {
    return unsupported([completion = std::move(completion)](Error e) {
        completion(nullptr, ItemFields::none, false, std::move(e));
    });
}

}  // namespace vt::fp
