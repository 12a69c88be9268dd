/*
 * Converts each wire record between its struct and JSON, and computes two derived values of an
 * account. Every fromJson and toJson here passes the whole job to the codec's decodeFields and
 * encodeFields, so these bodies name no fields. The two account helpers only read fields of the
 * record and change nothing.
 */
#include "framework/api/records/WireRecords.h"

#include "framework/api/records/RecordCodec.h"

#include "platform/unicode/Unicode.h"

#include <limits>

namespace vt {

using json::Json;

// Never negative: an account over its quota gets 0, so a quota of 100 with 130 used gives a
// difference of -30 and returns 0.
std::int64_t Account::freeBytes() const {
    std::int64_t diff = 0;
    // The builtin reports overflow instead of running into it, since overflow in a plain signed
    // subtraction is undefined behaviour.
    if (__builtin_sub_overflow(quotaBytes, usedBytes, &diff)) {
        // Only a huge quota against a negative use overflows upward; clamp instead of wrapping.
        return quotaBytes > usedBytes ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return diff > 0 ? diff : 0;
}

std::string Account::planLabel() const {
    if (plan == "1tb") return "1 TB plan";
    if (plan == "2tb") return "2 TB plan";
    if (plan == "5tb") return "5 TB plan";
    // Any other plan is shown as its own text in upper case. The comparisons above are
    // case-sensitive, so "1TB" ends up here as well.
    return unicode::upper(plan);
}

Account Account::fromJson(const Json& v) { return records::decodeFields<Account>(v); }

Json Account::toJson() const { return records::encodeFields(*this); }

Device Device::fromJson(const Json& v) { return records::decodeFields<Device>(v); }

Json Device::toJson() const { return records::encodeFields(*this); }

RemoteNode RemoteNode::fromJson(const Json& v) { return records::decodeFields<RemoteNode>(v); }

Json RemoteNode::toJson() const { return records::encodeFields(*this); }

KeysRecord KeysRecord::fromJson(const Json& v) { return records::decodeFields<KeysRecord>(v); }

Json KeysRecord::toJson() const { return records::encodeFields(*this); }

ShareRecord ShareRecord::fromJson(const Json& v) { return records::decodeFields<ShareRecord>(v); }

Json ShareRecord::toJson() const { return records::encodeFields(*this); }

Plan Plan::fromJson(const Json& v) { return records::decodeFields<Plan>(v); }

Json Plan::toJson() const { return records::encodeFields(*this); }

BillingInfo BillingInfo::fromJson(const Json& v) { return records::decodeFields<BillingInfo>(v); }

Json BillingInfo::toJson() const { return records::encodeFields(*this); }

UploadPart UploadPart::fromJson(const Json& v) { return records::decodeFields<UploadPart>(v); }

Json UploadPart::toJson() const { return records::encodeFields(*this); }

UploadSession UploadSession::fromJson(const Json& v) { return records::decodeFields<UploadSession>(v); }

Json UploadSession::toJson() const { return records::encodeFields(*this); }

}  // namespace vt
