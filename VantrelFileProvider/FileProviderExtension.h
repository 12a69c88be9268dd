#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/provider/VTProvider.h"
#include "platform/Error.h"
#include "platform/fileprovider/FileProvider.h"
#include "platform/log/FailureText.h"
#include "platform/log/Log.h"
#include "platform/tasks/Task.h"

namespace vt {

// The extension could not start: its database cannot be opened. The process stops with this.
class ExtensionStartupError : public Error {
public:
    using Error::Error;
};

// The extension's one logger: subsystem "app.vantrel", category "fileprovider".
const Logger& extensionLog();

// The principal class: made once for the replicated domain at start-up, then handed every
// request of that domain. Each request becomes one task that awaits one provider operation and
// completes the system's handler exactly once.
class FileProviderExtension final : public fp::ReplicatedExtension {
public:
    // Opens "drive.sqlite" in the data folder and builds the provider; throws
    // ExtensionStartupError ("Vantrel can't open its database: ...") when the mirror can't open.
    explicit FileProviderExtension(fp::Domain domain);

    const fp::Domain& domain() const noexcept { return domain_; }
    VTProvider& provider() const noexcept { return *provider_; }
    const std::shared_ptr<fp::Manager>& manager() const noexcept { return manager_; }

    void invalidate() override;

    std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier& identifier, const fp::Request& request,
                                       ItemCompletion completion) override;
    // A new enumerator for any container; never fails and touches nothing.
    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container, const fp::Request& request) override;
    std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                                const std::optional<fp::ItemVersion>& version,
                                                const fp::Request& request, FetchCompletion completion) override;
    std::shared_ptr<fp::Progress> fetchPartialContents(const fp::ItemIdentifier& identifier,
                                                       const std::optional<fp::ItemVersion>& version,
                                                       const fp::Request& request, fp::ByteRange minimalRange,
                                                       std::int64_t alignment, fp::FetchContentsOptions options,
                                                       PartialFetchCompletion completion) override;
    std::shared_ptr<fp::Progress> createItem(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                             const std::optional<std::filesystem::path>& contents,
                                             fp::CreateItemOptions options, const fp::Request& request,
                                             ChangeCompletion completion) override;
    std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                                             fp::DeleteItemOptions options, const fp::Request& request,
                                             Completion completion) override;
    std::shared_ptr<fp::Progress> performAction(const std::string& actionIdentifier,
                                                const std::vector<fp::ItemIdentifier>& items,
                                                Completion completion) override;
    std::shared_ptr<fp::Progress> modifyItem(fp::ItemPtr item, const fp::ItemVersion& baseVersion,
                                             fp::ItemFields changedFields,
                                             const std::optional<std::filesystem::path>& contents,
                                             fp::ModifyItemOptions options, const fp::Request& request,
                                             ChangeCompletion completion) override;

private:
    // Runs one request: starts its task, lets the progress cancel it, and calls `completion`
    // once with the operation's value or its failure mapped for the system. T is the value's
    // type (std::monostate for operations without one).
    template <typename T, typename Operation, typename Done>
    void run(const std::shared_ptr<fp::Progress>& progress, Operation operation, Done completion);

    fp::Domain domain_;
    std::shared_ptr<fp::Manager> manager_;
    std::shared_ptr<VTProvider> provider_;
};

template <typename T, typename Operation, typename Done>
void FileProviderExtension::run(const std::shared_ptr<fp::Progress>& progress, Operation operation,
                                Done completion) {
    auto task = Task<void>::spawn([operation = std::move(operation), completion = std::move(completion)]() mutable {
        std::optional<T> value;
        std::optional<fp::Error> failure;
        try {
            if constexpr (std::is_same_v<T, std::monostate>) {
                operation();
                value.emplace();
            } else {
                value.emplace(operation());
            }
        } catch (...) {
            const auto raised = std::current_exception();
            extensionLog().error("operation failed: " + failureText(raised, "unknown failure"));
            failure.emplace(VTProvider::fpError(raised));
        }
        try {
            completion(std::move(value), std::move(failure));
        } catch (...) {
            // The handler belongs to the system; what it throws is its own and is not ours to
            // report a second time.
            extensionLog().error("completion handler failed: " + failureText(std::current_exception(), "unknown failure"));
        }
    });
    progress->setCancellationHandler([task] { task.cancel(); });
}

}  // namespace vt
