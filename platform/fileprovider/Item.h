#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/fileprovider/ContentType.h"
#include "platform/fileprovider/Identifiers.h"
#include "platform/fileprovider/Options.h"

namespace vt::fp {

using Date = std::chrono::system_clock::time_point;
using UserInfoValue = std::variant<bool, std::int64_t, std::string>;

// What the system reads of an item. An item is answered by the extension (its own records) or
// handed to it by the system (the template of a creation, the item of a modification). The
// properties an item does not supply keep the system's defaults given here.
class Item {
public:
    virtual ~Item() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;

    virtual std::optional<UTType> contentType() const { return std::nullopt; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<std::int64_t> childItemCount() const { return std::nullopt; }
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual ItemVersion itemVersion() const { return {}; }
    virtual ItemCapabilities capabilities() const {
        return ItemCapabilities::allowsReading | ItemCapabilities::allowsWriting |
               ItemCapabilities::allowsReparenting | ItemCapabilities::allowsRenaming |
               ItemCapabilities::allowsTrashing | ItemCapabilities::allowsDeleting;
    }
    virtual FileSystemFlags fileSystemFlags() const {
        return FileSystemFlags::userReadable | FileSystemFlags::userWritable;
    }
    virtual ContentPolicy contentPolicy() const { return ContentPolicy::inherited; }
    virtual bool isUploaded() const { return true; }
    virtual bool isUploading() const { return false; }
    virtual std::map<std::string, UserInfoValue> userInfo() const { return {}; }
};

using ItemPtr = std::shared_ptr<const Item>;

// A plain item with settable properties: what the system hands over as a template or as the
// changed item of a modification.
class TemplateItem final : public Item {
public:
    TemplateItem(ItemIdentifier identifier, ItemIdentifier parent, std::string filename)
        : identifier_(std::move(identifier)), parent_(std::move(parent)), filename_(std::move(filename)) {}

    ItemIdentifier itemIdentifier() const override { return identifier_; }
    ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return filename_; }
    std::optional<UTType> contentType() const override { return type; }
    std::optional<std::int64_t> documentSize() const override { return size; }
    std::optional<Date> creationDate() const override { return created; }
    std::optional<Date> contentModificationDate() const override { return modified; }
    ItemVersion itemVersion() const override { return version; }

    std::optional<UTType> type;
    std::optional<std::int64_t> size;
    std::optional<Date> created;
    std::optional<Date> modified;
    ItemVersion version;

private:
    ItemIdentifier identifier_;
    ItemIdentifier parent_;
    std::string filename_;
};

}  // namespace vt::fp
