#pragma once

// One list of a record's fields that both its encoding and its decoding walk, so that a field is
// named once. A record declares
//
//     static constexpr auto fields() {
//         return records::fieldList(records::field("id", &Record::id), ...);
//     }
//
// in the order its decoder reads them (the first faulty field in that order is the one reported).
// The rule of each field follows from its member's type: a std::optional is written only when it
// holds a value and may be missing or null when read; anything else is required. Nested records
// and lists of them go through their own fromJson/toJson. This header needs no JSON library:
// RecordCodec.h holds the JSON side, and a reader of another shape (the change-page decoder) can
// walk the same list through decodeWith.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

namespace vt::records {

template <typename Record, typename Member>
struct Field {
    const char* key;
    Member Record::*member;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(const char* key, Member Record::*member) {
    return {key, member};
}

template <typename... Fields>
constexpr std::tuple<Fields...> fieldList(Fields... fields) {
    return {fields...};
}

// Calls visit(field) for each field of the list, in order.
template <typename List, typename Visit>
constexpr void forEachField(const List& list, Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, list);
}

template <typename Record>
inline constexpr std::size_t fieldCount = std::tuple_size_v<decltype(Record::fields())>;

// The keys of a record, in the list's order.
template <typename Record>
constexpr std::array<std::string_view, fieldCount<Record>> fieldKeys() {
    std::array<std::string_view, fieldCount<Record>> keys{};
    std::size_t i = 0;
    forEachField(Record::fields(), [&](const auto& field) { keys[i++] = field.key; });
    return keys;
}

// Builds a record by asking source(index, key, member) to fill each member in turn; index is the
// field's place in the list. The source throws for a faulty field.
template <typename Record, typename Source>
Record decodeWith(Source&& source) {
    Record record;
    std::size_t i = 0;
    forEachField(Record::fields(), [&](const auto& field) { source(i++, field.key, record.*(field.member)); });
    return record;
}

}  // namespace vt::records
