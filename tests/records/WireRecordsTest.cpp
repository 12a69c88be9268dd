/*
 * Checks how the records exchanged with the service are read from JSON and written back. A table
 * describes each record family by a good answer, its fields and a round trip through fromJson and
 * toJson, and the parameterized tests derive their faults from it: missing, null, wrong kind, out
 * of range. The tests after it cover what the table cannot express, such as computed values,
 * equality, nested records, list wrappers, request bodies and AnyCodable. A rejected text or
 * record is expected to surface as json::DecodeError throughout.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/api/records/AnyCodable.h"
#include "framework/api/records/PayloadRecords.h"
#include "framework/api/records/WireRecords.h"

namespace vt {
namespace {

using json::Json;

// The JSON kinds a field can have. The kind picks the wrong value a field is tested with and, for
// integer, adds the range test.
enum class Kind { text, integer, flag, object, array };

// A required field must be present and not null. An optional one may be either, but a value of the
// wrong kind is still an error.
struct Field {
    std::string key;
    Kind kind;
    bool required;
};

// One record family: a good answer, its fields and a decode-then-encode round trip.
struct Family {
    // Becomes part of the test's name, so it must be unique in the table and made of characters
    // allowed in an identifier.
    std::string name;
    // Should contain each field listed for the family, optional ones included, or the round trip
    // would not exercise them. It must have no other key, since the result is compared with it
    // whole.
    std::string good;
    std::vector<Field> fields;
    std::function<Json(const Json&)> roundTrip;
};

// Hides the record type behind one function signature, so that different records fit in the same
// table. T needs a static fromJson and a toJson.
template <typename T>
std::function<Json(const Json&)> via() {
    return [](const Json& v) { return T::fromJson(v).toJson(); };
}

// Also nested in the LinkStatus, AuthResult and Me answers below, so a change here reaches those
// families too.
const std::string kAccount =
    R"({"id":"acc-1","email":"a@example.com","plan":"2tb","quotaBytes":2000000000000,"usedBytes":5,)"
    R"("createdAt":1700000000000,"hasKeys":true,"planInterval":"month","renewsAt":1800000000000,)"
    R"("cancelAtPeriodEnd":false,"manageUrl":"https://example.com/manage"})";
const std::string kDevice =
    R"({"id":"dev-1","name":"Laptop","platform":"linux","createdAt":1,"lastSeenAt":2,"current":true})";
const std::string kNode =
    R"({"id":"n1","parentId":"root","type":"file","nameEnc":"c2VhbGVk","nameTag":"dGFn","size":10,)"
    R"("encSize":38,"pieceSize":1048576,"contentId":"c1","wrappedKey":"d2s","version":3,"mtime":4,)"
    R"("ctime":5,"deletedAt":6,"purged":false,"seq":7})";

// To cover a new record, add a row; the parameterized tests pick it up by themselves. Rows list
// only the record's own top-level keys, as nested records such as Account have rows of their own.
std::vector<Family> families() {
    // Shorthands for the rows below. T is a Kind here, not the template parameter of via.
    const Kind T = Kind::text, I = Kind::integer, B = Kind::flag, O = Kind::object, A = Kind::array;
    return {
        {"Account", kAccount,
         {{"id", T, true}, {"email", T, true}, {"plan", T, true}, {"quotaBytes", I, true},
          {"usedBytes", I, true}, {"createdAt", I, true}, {"hasKeys", B, true},
          {"planInterval", T, false}, {"renewsAt", I, false}, {"cancelAtPeriodEnd", B, false},
          {"manageUrl", T, false}},
         via<Account>()},
        {"Device", kDevice,
         {{"id", T, true}, {"name", T, true}, {"platform", T, true}, {"createdAt", I, true},
          {"lastSeenAt", I, true}, {"current", B, true}},
         via<Device>()},
        {"RemoteNode", kNode,
         {{"id", T, true}, {"parentId", T, false}, {"type", T, true}, {"nameEnc", T, true},
          {"nameTag", T, true}, {"size", I, true}, {"encSize", I, true}, {"pieceSize", I, true},
          {"contentId", T, false}, {"wrappedKey", T, false}, {"version", I, true}, {"mtime", I, true},
          {"ctime", I, true}, {"deletedAt", I, false}, {"purged", B, true}, {"seq", I, true}},
         via<RemoteNode>()},
        {"KeysRecord", R"({"version":0,"wrappedMasterKey":"a","publicKey":"b","wrappedPrivateKey":"c"})",
         {{"version", I, true}, {"wrappedMasterKey", T, true}, {"publicKey", T, true},
          {"wrappedPrivateKey", T, true}},
         via<KeysRecord>()},
        {"ShareRecord", R"({"id":"s1","url":"https://x/s/1","nodeId":"n1","createdAt":1,"expiresAt":2,"downloads":0})",
         {{"id", T, true}, {"url", T, true}, {"nodeId", T, true}, {"createdAt", I, true},
          {"expiresAt", I, false}, {"downloads", I, false}},
         via<ShareRecord>()},
        {"Plan", R"({"id":"1tb","bytes":1000000000000,"monthlyCents":999,"yearlyCents":9999})",
         {{"id", T, true}, {"bytes", I, true}, {"monthlyCents", I, true}, {"yearlyCents", I, true}},
         via<Plan>()},
        {"BillingInfo", R"({"plan":"1tb","planStatus":"active","interval":"year","renewsAt":9,"quotaBytes":1})",
         {{"plan", T, true}, {"planStatus", T, true}, {"interval", T, false}, {"renewsAt", I, false},
          {"quotaBytes", I, true}},
         via<BillingInfo>()},
        {"UploadSession",
         R"({"uploadId":"u1","contentId":"c1","partSize":8388608,"partCount":2,"parts":[{"n":1,"etag":"e1","size":8}]})",
         {{"uploadId", T, true}, {"contentId", T, true}, {"partSize", I, true}, {"partCount", I, true},
          {"parts", A, false}},
         via<UploadSession>()},
        {"UploadPart", R"({"n":1,"etag":"e","size":3})",
         {{"n", I, true}, {"etag", T, true}, {"size", I, false}},
         via<UploadPart>()},
        {"LinkStart", R"({"session":"s","url":"https://x","expiresAt":5})",
         {{"session", T, true}, {"url", T, true}, {"expiresAt", I, true}},
         via<api::LinkStart>()},
        {"LinkStatus", R"({"status":"done","token":"t","account":)" + kAccount + R"(,"device":)" + kDevice + "}",
         {{"status", T, true}, {"token", T, false}, {"account", O, false}, {"device", O, false}},
         via<api::LinkStatus>()},
        {"AuthStart", R"({"challengeId":"c","devCode":"123"})",
         {{"challengeId", T, true}, {"devCode", T, false}},
         via<api::AuthStart>()},
        {"AuthResult", R"({"token":"t","account":)" + kAccount + R"(,"device":)" + kDevice + "}",
         {{"token", T, true}, {"account", O, true}, {"device", O, true}},
         via<api::AuthResult>()},
        {"Me", R"({"account":)" + kAccount + R"(,"device":)" + kDevice + "}",
         {{"account", O, true}, {"device", O, true}},
         via<api::Me>()},
        {"Changes", R"({"nodes":[)" + kNode + R"(],"cursor":12,"more":true})",
         {{"nodes", A, true}, {"cursor", I, true}, {"more", B, true}},
         via<api::Changes>()},
        {"PartURL", R"({"n":2,"url":"https://s/p2","size":100})",
         {{"n", I, true}, {"url", T, true}, {"size", I, true}},
         via<api::PartURL>()},
        {"PartURLs", R"({"urls":[{"n":2,"url":"https://s/p2","size":100}],"expiresAt":7})",
         {{"urls", A, true}, {"expiresAt", I, true}},
         via<api::PartURLs>()},
        {"ContentURL", R"({"url":"https://s/c","expiresAt":7,"encSize":100})",
         {{"url", T, true}, {"expiresAt", I, true}, {"encSize", I, false}},
         via<api::ContentURL>()},
        {"ErrorBody", R"({"error":"conflict","message":"Name taken","existingId":"n9","reason":"needs_name"})",
         {{"error", T, false}, {"message", T, false}, {"existingId", T, false}, {"reason", T, false}},
         via<api::ErrorBody>()},
    };
}

// Gives a value that a field of this kind must reject. It is never null for a listed kind, because
// null counts as absent and an optional field would accept it. The choices are near misses where
// possible: the text "42" for an integer, an object for an array.
Json wrongKind(Kind k) {
    switch (k) {
        case Kind::text: return 42;
        case Kind::integer: return "42";
        case Kind::flag: return 0;  // a number is not a flag
        case Kind::object: return "x";
        case Kind::array: return Json::object();
    }
    // Not reached for the five kinds; it only gives the function a result on each path.
    return nullptr;
}

class RecordFamilyTest : public ::testing::TestWithParam<Family> {};

// Parsed values are compared rather than text, so spacing in the good answer does not matter. An
// added key must neither fail the decoding nor come back out, which lets the service add fields
// without breaking a client.
TEST_P(RecordFamilyTest, GoodAnswerRoundTripsAndDropsUnknownKeys) {
    const Family& f = GetParam();
    Json good = json::parse(f.good);
    EXPECT_EQ(f.roundTrip(good), good);

    Json extra = good;
    extra["addedByTheServiceLater"] = Json::array({1, 2});
    EXPECT_EQ(f.roundTrip(extra), good);
}

// Three faults are tried for each required field. Decoding has to throw rather than fill in a
// default.
TEST_P(RecordFamilyTest, RequiredFieldFaultsFailTheWholeRecord) {
    const Family& f = GetParam();
    for (const auto& field : f.fields) {
        if (!field.required) continue;
        SCOPED_TRACE(f.name + "." + field.key);
        // Each fault starts from a freshly parsed answer, so exactly one thing is wrong at a time.
        Json missing = json::parse(f.good);
        missing.erase(field.key);
        EXPECT_THROW(f.roundTrip(missing), json::DecodeError);

        Json null = json::parse(f.good);
        null[field.key] = nullptr;
        EXPECT_THROW(f.roundTrip(null), json::DecodeError);

        Json wrong = json::parse(f.good);
        wrong[field.key] = wrongKind(field.kind);
        EXPECT_THROW(f.roundTrip(wrong), json::DecodeError);
    }
}

// The expected result is the good answer without the field. An absent field and a null one must
// both lead to it, so a null that was read is not written back.
TEST_P(RecordFamilyTest, OptionalFieldsAbsentOrNullAreLeftOutAndWrongKindsFail) {
    const Family& f = GetParam();
    for (const auto& field : f.fields) {
        if (field.required) continue;
        SCOPED_TRACE(f.name + "." + field.key);
        Json expected = json::parse(f.good);
        expected.erase(field.key);

        EXPECT_EQ(f.roundTrip(expected), expected);
        Json null = json::parse(f.good);
        null[field.key] = nullptr;
        EXPECT_EQ(f.roundTrip(null), expected);

        // A wrong kind must not be treated as absent: a renewsAt of "42" fails the whole record
        // instead of being dropped.
        Json wrong = json::parse(f.good);
        wrong[field.key] = wrongKind(field.kind);
        EXPECT_THROW(f.roundTrip(wrong), json::DecodeError);
    }
}

// Covers required and optional integers alike. No sign or size rule is applied on decoding: even a
// partCount of -9223372036854775808 is accepted, so code that needs a sensible range has to check
// it itself.
TEST_P(RecordFamilyTest, IntegersHoldTheSigned64BitRangeAndNothingBeyond) {
    const Family& f = GetParam();
    for (const auto& field : f.fields) {
        if (field.kind != Kind::integer) continue;
        SCOPED_TRACE(f.name + "." + field.key);
        // The two ends of the range must survive exactly. Passing through a double would already
        // lose the upper one, which would round to 9223372036854775808.
        for (const char* edge : {"9223372036854775807", "-9223372036854775808"}) {
            Json v = json::parse(f.good);
            v[field.key] = json::parse(edge);
            EXPECT_EQ(f.roundTrip(v)[field.key], json::parse(edge));
        }
        // The first two lie one step outside the range and must fail rather than wrap round to the
        // other end. The rest are a fraction, a whole number far too large, and a flag, which does
        // not count as 1.
        for (const char* bad : {"9223372036854775808", "-9223372036854775809", "1.5", "1e300", "true"}) {
            Json v = json::parse(f.good);
            v[field.key] = json::parse(bad);
            EXPECT_THROW(f.roundTrip(v), json::DecodeError) << bad;
        }
    }
}

// Matters most for ErrorBody, whose fields are all optional: with no required field to miss, only
// the check for an object can reject these.
TEST_P(RecordFamilyTest, AnythingButAnObjectFails) {
    const Family& f = GetParam();
    for (const char* bad : {"[]", "null", "\"text\"", "3"}) {
        EXPECT_THROW(f.roundTrip(json::parse(bad)), json::DecodeError) << bad;
    }
}

// The name function puts the family's name in the test name in place of an index, so a failure
// shows which record it concerns.
INSTANTIATE_TEST_SUITE_P(Records, RecordFamilyTest, ::testing::ValuesIn(families()),
                         [](const auto& info) { return info.param.name; });

TEST(AccountTest, FreeBytesAndPlanLabel) {
    struct Case {
        std::int64_t quota, used, free;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Free space is the quota less the used bytes, held between 0 and the largest integer. 40 -
    // 100 gives 0, not -60. The two cases at the limits would overflow a plain subtraction: the
    // largest quota with -1 used stays at the largest value, and the smallest with 1 used gives 0.
    for (auto c : std::vector<Case>{{100, 40, 60}, {100, 100, 0}, {40, 100, 0}, {max, -1, max}, {min, 1, 0}, {0, 0, 0}}) {
        Account a = Account::fromJson(json::parse(kAccount));
        a.quotaBytes = c.quota;
        a.usedBytes = c.used;
        EXPECT_EQ(a.freeBytes(), c.free) << c.quota << " - " << c.used;
    }

    struct Label {
        std::string plan, label;
    };
    // Known plans are matched with case: "2tb" becomes "2 TB plan", but "2TB" is not recognised
    // and falls through to the general rule, which only turns the name to capitals. An empty plan
    // gives an empty label.
    for (const auto& c : std::vector<Label>{{"1tb", "1 TB plan"}, {"2tb", "2 TB plan"}, {"5tb", "5 TB plan"},
                                            {"2TB", "2TB"}, {"family", "FAMILY"}, {"", ""}, {"10tb", "10TB"}}) {
        Account a;
        a.plan = c.plan;
        EXPECT_EQ(a.planLabel(), c.label) << c.plan;
    }
    // Derived values never reach the wire.
    Json encoded = Account::fromJson(json::parse(kAccount)).toJson();
    EXPECT_FALSE(encoded.contains("freeBytes"));
    EXPECT_FALSE(encoded.contains("planLabel"));
}

// Samples optional presence, an optional text and an integer for inequality, then compares records
// built field by field with decoded ones.
TEST(RecordEqualityTest, EveryFieldCountsIncludingOptionalPresence) {
    ShareRecord a = ShareRecord::fromJson(json::parse(R"({"id":"s","url":"u","nodeId":"n","createdAt":1})"));
    ShareRecord b = a;
    EXPECT_EQ(a, b);
    // The answer had no downloads, so setting 0 changes the record: a count of zero is not the
    // same as no count.
    b.downloads = 0;
    EXPECT_NE(a, b);

    RemoteNode n = RemoteNode::fromJson(json::parse(kNode));
    RemoteNode m = n;
    m.parentId.reset();
    EXPECT_NE(n, m);
    m = n;
    m.seq += 1;
    EXPECT_NE(n, m);

    // The values are given by position, so reordering the members of Device or Plan breaks these
    // lines. The extra parentheses are needed because the macro would otherwise split its
    // arguments at the commas inside the braces.
    EXPECT_EQ((Device{"d", "n", "p", 1, 2, true}), Device::fromJson(json::parse(
                                                       R"({"id":"d","name":"n","platform":"p","createdAt":1,"lastSeenAt":2,"current":true})")));
    EXPECT_EQ((Plan{"1tb", 1, 2, 3}), Plan::fromJson(json::parse(R"({"id":"1tb","bytes":1,"monthlyCents":2,"yearlyCents":3})")));
}

// Absent and empty lists are kept apart in both directions: no parts key decodes to no value and
// is not written, while [] decodes to an empty list and is written as [].
TEST(UploadSessionTest, PartsAbsentDiffersFromEmpty) {
    auto absent = UploadSession::fromJson(json::parse(R"({"uploadId":"u","contentId":"c","partSize":1,"partCount":0})"));
    EXPECT_FALSE(absent.parts.has_value());
    EXPECT_FALSE(absent.toJson().contains("parts"));

    auto empty = UploadSession::fromJson(json::parse(R"({"uploadId":"u","contentId":"c","partSize":1,"partCount":0,"parts":[]})"));
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(empty.parts.has_value());
    EXPECT_TRUE(empty.parts->empty());
    EXPECT_EQ(empty.toJson()["parts"], Json::array());

    // One bad part fails the whole session.
    EXPECT_THROW(UploadSession::fromJson(json::parse(
                     R"({"uploadId":"u","contentId":"c","partSize":1,"partCount":2,"parts":[{"n":1,"etag":"e"},{"n":2}]})")),
                 json::DecodeError);

    // Without a size the key is left out of the report altogether, not written as null.
    UploadPart p{3, "etag-3", std::nullopt};
    EXPECT_EQ(p.toJson(), json::parse(R"({"n":3,"etag":"etag-3"})"));
}

// A page is taken whole or not at all. Skipping a bad node while still moving to the page's cursor
// would lose that change, so one fault must reject the page.
TEST(ChangesTest, PagesDecodeAllOrNothing) {
    auto empty = api::Changes::fromJson(json::parse(R"({"nodes":[],"cursor":4,"more":false})"));
    EXPECT_TRUE(empty.nodes.empty());
    EXPECT_EQ(empty.cursor, 4);
    EXPECT_FALSE(empty.more);

    Json badNode = json::parse(kNode);
    // A number in place of a flag is an error, even 0, which could pass for false.
    badNode["purged"] = 0;
    Json page = json::parse(R"({"cursor":4,"more":false})");
    // The bad node comes after a good one, so decoding has already succeeded once when it meets
    // the fault.
    page["nodes"] = Json::array({json::parse(kNode), badNode});
    EXPECT_THROW(api::Changes::fromJson(page), json::DecodeError);

    Json noSeq = json::parse(kNode);
    noSeq.erase("seq");
    page["nodes"] = Json::array({noSeq});
    EXPECT_THROW(api::Changes::fromJson(page), json::DecodeError);

    // A null parent and a missing one decode alike.
    Json nullParent = json::parse(kNode);
    nullParent["parentId"] = nullptr;
    Json noParent = json::parse(kNode);
    noParent.erase("parentId");
    EXPECT_EQ(RemoteNode::fromJson(nullParent), RemoteNode::fromJson(noParent));
    // Both forms are written back the same way, without the key.
    EXPECT_FALSE(RemoteNode::fromJson(nullParent).toJson().contains("parentId"));
}

// While a link is pending only the status is there, so token, account and device must be allowed
// to be missing.
TEST(LinkStatusTest, OnlyStatusAndMalformedNestedRecords) {
    auto only = api::LinkStatus::fromJson(json::parse(R"({"status":"pending"})"));
    EXPECT_EQ(only.status, "pending");
    // These conditions test whether a value is present, not what it is.
    EXPECT_FALSE(only.token || only.account || only.device);

    auto nulls = api::LinkStatus::fromJson(json::parse(R"({"status":"pending","account":null,"device":null})"));
    EXPECT_FALSE(nulls.account || nulls.device);

    // The account is optional, but once it is present it must be complete. One with just an id
    // lacks required fields such as email and fails the status as a whole, and the same goes for
    // the device.
    EXPECT_THROW(api::LinkStatus::fromJson(json::parse(R"({"status":"done","account":{"id":"a"}})")), json::DecodeError);
    EXPECT_THROW(api::LinkStatus::fromJson(json::parse(R"({"status":"done","device":{"id":"d"}})")), json::DecodeError);
}

// The list is looked up under the key passed by the caller. An empty list is a valid answer,
// whereas a missing key is an error and not an empty list.
TEST(ListAnswerTest, WrapperKeyIsRequired) {
    const std::string device = kDevice;
    EXPECT_TRUE(records::decodeListAnswer<Device>(json::parse(R"({"devices":[]})"), "devices").empty());
    EXPECT_EQ(records::decodeListAnswer<Device>(json::parse(R"({"devices":[)" + device + "]}"), "devices").size(), 1u);
    // In order: a bare array without the wrapper, no key, a null list, a good device followed by
    // an incomplete one, and an object where the array belongs. The std::string wraps give the
    // elements one type, which a braced list in a range-for needs.
    for (const std::string& bad : {"[" + device + "]", std::string(R"({})"), std::string(R"({"devices":null})"),
                                  R"({"devices":[)" + device + R"(,{"id":"x"}]})", std::string(R"({"devices":{}})")}) {
        EXPECT_THROW(records::decodeListAnswer<Device>(json::parse(bad), "devices"), json::DecodeError) << bad;
    }
}

// An error answer must stay readable whatever fields it carries, so an object with none of the
// known ones decodes to an empty record. Something other than an object is still refused.
TEST(ErrorBodyTest, AllFieldsOptional) {
    auto none = api::ErrorBody::fromJson(json::parse(R"({"other":1})"));
    EXPECT_FALSE(none.error || none.message || none.existingId || none.reason);
    EXPECT_EQ(none.toJson(), Json::object());
    EXPECT_THROW(api::ErrorBody::fromJson(json::parse("[]")), json::DecodeError);
    // Empty text is not JSON. It raises the same exception type as a bad record, so one handler
    // can deal with both.
    EXPECT_THROW(json::parse(""), json::DecodeError);
}

// The exception to the rule that only objects decode: the answer's content is ignored, so arrays,
// null and text are accepted too.
TEST(EmptyTest, DecodesFromAnythingAndEncodesAsEmptyObject) {
    for (const char* text : {R"({"a":1})", "{}", "[1,2]", "null", "\"x\""}) {
        EXPECT_EQ(api::Empty::fromJson(json::parse(text)).toJson(), Json::object()) << text;
    }
}

TEST(RequestBodyTest, PartNumbersAndPartReports) {
    // The outer braces build the body and the inner ones its list.
    EXPECT_EQ((api::PartNumbersBody{{3, 4}}).toJson(), json::parse(R"({"parts":[3,4]})"));
    EXPECT_EQ((api::PartReportBody{{UploadPart{1, "e1", std::nullopt}}}).toJson(),
              json::parse(R"({"parts":[{"n":1,"etag":"e1"}]})"));
    // With a size present the key appears; the case above shows it left out.
    EXPECT_EQ((api::PartReportBody{{UploadPart{2, "e2", 5}}}).toJson(),
              json::parse(R"({"parts":[{"n":2,"etag":"e2","size":5}]})"));
}

TEST(AnyCodableTest, DecodingOrderAndEncoding) {
    struct Case {
        std::string json;
        AnyCodable::Kind kind;
    };
    using K = AnyCodable::Kind;
    // The expected kinds show the order in which types are tried. The text "123" stays text and is
    // not read as a number. 9223372036854775808 is one above the largest signed integer, and like
    // a fraction, an array or an object it gets the same kind as null instead of failing.
    for (const auto& c : std::vector<Case>{{"true", K::b}, {"false", K::b}, {"42", K::i}, {"-7", K::i},
                                           {"9223372036854775807", K::i}, {"9223372036854775808", K::n},
                                           {"\"123\"", K::s}, {"\"\"", K::s}, {"1.5", K::n}, {"null", K::n},
                                           {"[1]", K::n}, {"{\"a\":1}", K::n}}) {
        AnyCodable v = AnyCodable::fromJson(json::parse(c.json));
        EXPECT_EQ(v.kind(), c.kind) << c.json;
    }
    EXPECT_TRUE(AnyCodable::fromJson(json::parse("true")).flag());
    EXPECT_EQ(AnyCodable::fromJson(json::parse("42")).integer(), 42);
    EXPECT_EQ(AnyCodable::fromJson(json::parse("\"123\"")).text(), "123");

    // The null entry is written out as null, unlike an absent optional field of a record, which is
    // dropped.
    AnyCodableMap body{{"name", AnyCodable::s("x")}, {"size", AnyCodable::i(-3)},
                       {"replace", AnyCodable::b(true)}, {"gone", AnyCodable::n()}};
    EXPECT_EQ(toJson(body), json::parse(R"({"gone":null,"name":"x","replace":true,"size":-3})"));
    // The exact text is compared here, which the check above does not do: keys come out in
    // alphabetical order, not in the order given, and without spaces.
    EXPECT_EQ(json::compactText(toJson(body)), R"({"gone":null,"name":"x","replace":true,"size":-3})");
}

}  // namespace
}  // namespace vt
