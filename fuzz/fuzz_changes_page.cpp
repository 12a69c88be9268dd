#include "framework/api/records/ChangesPage.h"
#include "framework/api/records/PayloadRecords.h"
#include "fuzz/FuzzInput.h"

#include <cstdlib>
#include <string>

namespace {

// The page as the tree decoder reads it, or the text of its error.
std::string byTree(const std::string& text) {
    try {
        return vt::api::Changes::fromJson(vt::json::parse(text)).toJson().dump();
    } catch (const vt::json::DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string byEvents(const std::string& text) {
    try {
        return vt::api::decodeChangesPage(text).toJson().dump();
    } catch (const vt::json::DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace

// The change feed's page decoder reads outside input as it streams: for any bytes it must give
// exactly what the tree decoder gives, the page or the same error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (byEvents(text) != byTree(text)) std::abort();
    return 0;
}
