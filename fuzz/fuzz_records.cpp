#include "framework/api/records/PayloadRecords.h"
#include "framework/api/records/WireRecords.h"
#include "fuzz/FuzzInput.h"

#include <string>

namespace {

// Decoding either succeeds and survives a round trip through its own encoder, or fails with the
// JSON decoding error; nothing else may escape.
template <typename Record>
void decode(const vt::json::Json& doc) {
    try {
        const Record record = Record::fromJson(doc);
        const Record again = Record::fromJson(record.toJson());
        (void)again;
    } catch (const vt::json::DecodeError&) {
    }
}

}  // namespace

// Service answers are outside input: any bytes must decode strictly or fail cleanly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vt::json::Json doc;
    try {
        doc = vt::json::parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const vt::json::DecodeError&) {
        return 0;
    }
    decode<vt::RemoteNode>(doc);
    decode<vt::api::Changes>(doc);
    decode<vt::UploadSession>(doc);
    decode<vt::Account>(doc);
    decode<vt::KeysRecord>(doc);
    decode<vt::ShareRecord>(doc);
    decode<vt::api::PartURLs>(doc);
    decode<vt::api::ContentURL>(doc);
    decode<vt::api::ErrorBody>(doc);
    return 0;
}
