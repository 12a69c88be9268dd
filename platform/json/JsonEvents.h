#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vt::json {

// The values of one JSON document as it is read, for decoders that build their records directly
// instead of going through a tree (a page of the change feed holds a thousand records). Handlers
// must not throw: a document may turn out malformed after its first values were reported, and
// that failure is the one that counts.
class Events {
public:
    virtual ~Events() = default;

    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    // Negative integers arrive as integer, others as unsignedInteger; numbers with a fraction or
    // an exponent, and integers past the 64-bit range, as floating.
    virtual void integer(std::int64_t value) = 0;
    virtual void unsignedInteger(std::uint64_t value) = 0;
    virtual void floating(double value) = 0;
    // The handler may move the text out.
    virtual void string(std::string& value) = 0;
    virtual void key(std::string& key) = 0;
    virtual void startObject() = 0;
    virtual void endObject() = 0;
    virtual void startArray() = 0;
    virtual void endArray() = 0;
};

// Reads text within the same bounds as parse() (nesting and the tree-size estimate, so a
// document parse() refuses is refused here too), reporting every value to `events` in document
// order. Anything but one well-formed JSON value throws DecodeError with parse()'s text.
void parseEvents(std::string_view text, Events& events);

}  // namespace vt::json
