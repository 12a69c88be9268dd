#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/provider/VTItem.h"
#include "framework/store/DriveMirror.h"

struct sqlite3_stmt;

namespace vt {

// VTItem::read with its statement prepared once: the item lookup is the extension's most
// frequent request, and parsing the statement costs more than running it.
class ItemReader {
public:
    explicit ItemReader(std::shared_ptr<DriveMirror> mirror);
    ~ItemReader();
    ItemReader(const ItemReader&) = delete;
    ItemReader& operator=(const ItemReader&) = delete;

    // As VTItem::read: none when there is no row or the read fails.
    std::optional<VTItem> read(const std::string& nodeId);

private:
    std::shared_ptr<DriveMirror> mirror_;
    sqlite3_stmt* statement_ = nullptr;  // used only under the connection's lock
};

}  // namespace vt
