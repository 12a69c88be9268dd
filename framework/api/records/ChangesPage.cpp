/*
 * Turns the JSON text of a changes page into a Changes record from parser events, without building
 * a tree. decodeChangesPage() runs the parser over a PageReader and then calls finish(), which
 * must come last because it judges the whole page and moves the nodes out. PageReader tracks its
 * place with depth_ and skip_, stores the values it needs in Field slots, and passes a node's
 * slots to makeNode() when that node's object closes. The readers over Field check type and range,
 * and a fault in content surfaces as a json::DecodeError.
 */
#include "framework/api/records/ChangesPage.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "framework/api/records/RecordFields.h"
#include "platform/json/JsonEvents.h"

namespace vt::api {
namespace {

// A typical result is: The data couldn't be read: "cursor" is missing. Callers pass a key through
// quoted() first.
[[noreturn]] void fail(std::string_view what, std::string_view problem) {
    throw json::DecodeError("The data couldn't be read: " + std::string(what) + " " + std::string(problem) + ".");
}

// One member's value as the tree would hold it; a later member of the same name replaces it.
struct Field {
    enum class Kind { absent, null, string, integer, unsignedInteger, floating, boolean, container };
    Kind kind = Kind::absent;
    std::string text;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double floating = 0;
    bool boolean = false;

    // Clears the text but leaves the numbers of an earlier value, so a reader must check kind
    // before using a payload.
    void set(Kind k) {
        kind = k;
        text.clear();
    }
    // Missing and null read alike.
    bool missing() const { return kind == Kind::absent || kind == Kind::null; }
};

// The strict readers of platform/json, over a Field instead of a tree node.
std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Moves the text out, so a field can be read once; the slot still says string until set() runs
// again.
std::string asString(Field& f, std::string_view key) {
    if (f.kind != Field::Kind::string) fail(quoted(key), "is not a string");
    return std::move(f.text);
}

std::int64_t asInt(const Field& f, std::string_view key) {
    switch (f.kind) {
        case Field::Kind::integer: return f.integer;
        case Field::Kind::unsignedInteger:
            // 9223372036854775807 passes and 9223372036854775808 fails; without this test the cast
            // below would make the latter negative.
            if (f.unsignedInteger > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                fail(quoted(key), "is out of range");
            }
            return static_cast<std::int64_t>(f.unsignedInteger);
        case Field::Kind::floating: {
            const double d = f.floating;
            // 3.0 reads as 3, while 3.5 is refused. The finite test is needed because trunc of
            // infinity equals infinity.
            if (!std::isfinite(d) || std::trunc(d) != d) fail(quoted(key), "is not an integer");
            // Beyond 2^53 a double cannot hold every whole number, so the value may already differ
            // from the text. 9007199254740992 itself is still accepted.
            if (d < -9007199254740992.0 || d > 9007199254740992.0) fail(quoted(key), "is out of range");
            return static_cast<std::int64_t>(d);
        }
        default: fail(quoted(key), "is not a number");
    }
}

std::string requireString(Field& f, std::string_view key) {
    if (f.missing()) fail(quoted(key), "is missing");
    return asString(f, key);
}
std::optional<std::string> optionalString(Field& f, std::string_view key) {
    if (f.missing()) return std::nullopt;
    return asString(f, key);
}
std::int64_t requireInt(const Field& f, std::string_view key) {
    if (f.missing()) fail(quoted(key), "is missing");
    return asInt(f, key);
}
std::optional<std::int64_t> optionalInt(const Field& f, std::string_view key) {
    if (f.missing()) return std::nullopt;
    return asInt(f, key);
}
bool requireBool(const Field& f, std::string_view key) {
    if (f.missing()) fail(quoted(key), "is missing");
    if (f.kind != Field::Kind::boolean) fail(quoted(key), "is not a Boolean");
    return f.boolean;
}

// A node's members, by their place in RemoteNode's field list.
constexpr std::size_t nodeFieldCount = records::fieldCount<RemoteNode>;
// A key's position here is also its slot in the Field array and the index NodeSource receives, so
// one number links key, slot and member.
constexpr auto kNodeKeys = records::fieldKeys<RemoteNode>();

int nodeField(std::string_view key) {
    for (std::size_t i = 0; i < kNodeKeys.size(); ++i) {
        if (kNodeKeys[i] == key) return static_cast<int>(i);
    }
    // Marks a member that RemoteNode lacks; scalar() and start() test for it before indexing.
    return -1;
}

// Fills each member of a node from the field noted at its place, by the readers above.
struct NodeSource {
    std::array<Field, nodeFieldCount>& fields;

    // The member's type picks the overload: a plain type makes the key required, an optional one
    // lets it be absent or null.
    void operator()(std::size_t i, const char* key, std::string& out) const { out = requireString(fields[i], key); }
    void operator()(std::size_t i, const char* key, std::optional<std::string>& out) const {
        out = optionalString(fields[i], key);
    }
    void operator()(std::size_t i, const char* key, std::int64_t& out) const { out = requireInt(fields[i], key); }
    void operator()(std::size_t i, const char* key, std::optional<std::int64_t>& out) const {
        out = optionalInt(fields[i], key);
    }
    void operator()(std::size_t i, const char* key, bool& out) const { out = requireBool(fields[i], key); }
};

RemoteNode makeNode(std::array<Field, nodeFieldCount>& f) { return records::decodeWith<RemoteNode>(NodeSource{f}); }

// Follows the page's shape, {"nodes":[{...},...],"cursor":N,"more":B}, keeping the members it
// needs and stepping over every other value. Faults of content are only noted while reading (the
// first in the order the tree decoder would meet them); they are raised once the whole text has
// proved well formed.
class PageReader final : public json::Events {
public:
    Changes finish() {
        // The order of these checks decides which of several faults is reported: a page with a bad
        // node and no cursor fails on the node.
        if (!topIsObject_) fail("the value", "is not an object");
        if (nodesKind_ == Field::Kind::absent || nodesKind_ == Field::Kind::null) fail(quoted("nodes"), "is missing");
        if (nodesKind_ != Field::Kind::container || !nodesIsArray_) fail(quoted("nodes"), "is not an array");
        if (nodeError_) throw json::DecodeError(*nodeError_);
        Changes page;
        page.nodes = std::move(nodes_);
        page.cursor = requireInt(cursor_, "cursor");
        page.more = requireBool(more_, "more");
        return page;
    }

    void null() override { scalar(Field::Kind::null); }
    // scalar() returns null for an unneeded value; otherwise the slot already has its kind and
    // lacks just the payload.
    void boolean(bool v) override {
        if (Field* f = scalar(Field::Kind::boolean)) f->boolean = v;
    }
    void integer(std::int64_t v) override {
        if (Field* f = scalar(Field::Kind::integer)) f->integer = v;
    }
    void unsignedInteger(std::uint64_t v) override {
        if (Field* f = scalar(Field::Kind::unsignedInteger)) f->unsignedInteger = v;
    }
    void floating(double v) override {
        if (Field* f = scalar(Field::Kind::floating)) f->floating = v;
    }
    void string(std::string& v) override {
        if (Field* f = scalar(Field::Kind::string)) f->text = std::move(v);
    }

    void key(std::string& k) override {
        // Keys inside a skipped value must not change the current key: in "cursor":{"more":1} the
        // inner "more" is ignored.
        if (skip_ > 0) return;
        if (depth_ == 1) {
            topKey_ = k == "nodes" ? TopKey::nodes : k == "cursor" ? TopKey::cursor : k == "more" ? TopKey::more : TopKey::other;
        } else if (depth_ == 3) {
            nodeKey_ = nodeField(k);
        }
    }

    void startObject() override { start(true); }
    void startArray() override { start(false); }
    void endObject() override { end(); }
    void endArray() override { end(); }

private:
    enum class TopKey { nodes, cursor, more, other };

    // Where a value sits: 0 the document, 1 a member of the page, 2 an element of "nodes",
    // 3 a member of a node. Anything deeper, or anywhere unneeded, is stepped over.
    Field* scalar(Field::Kind kind) {
        if (skip_ > 0) return nullptr;
        Field* target = nullptr;
        switch (depth_) {
            case 0: return nullptr;  // a scalar document: not an object
            case 1:
                // A null, number or text under "nodes" also goes through startNodes, so it
                // discards the nodes of an earlier "nodes" member.
                if (topKey_ == TopKey::nodes) {
                    startNodes(kind, false);
                    return nullptr;
                }
                target = topKey_ == TopKey::cursor ? &cursor_ : topKey_ == TopKey::more ? &more_ : nullptr;
                break;
            case 2:
                if (inNodes_) noteNodeError("The data couldn't be read: the value is not an object.");
                return nullptr;
            case 3:
                if (inNode_ && nodeKey_ >= 0) target = &fields_[static_cast<std::size_t>(nodeKey_)];
                break;
            default: return nullptr;
        }
        if (target) target->set(kind);
        return target;
    }

    void start(bool object) {
        // Inside a skipped value brackets are just counted: for "other":[1,[2]] skip_ goes 1, 2,
        // 1, 0 while depth_ stays 1.
        if (skip_ > 0) {
            ++skip_;
            return;
        }
        switch (depth_) {
            case 0:
                topIsObject_ = object;
                if (!object) {
                    ++skip_;
                    return;
                }
                break;
            case 1:
                if (topKey_ == TopKey::nodes) {
                    // An object under "nodes" is noted as a container that is no array, which
                    // finish() refuses; its contents are skipped.
                    startNodes(Field::Kind::container, !object);
                    if (object) {
                        ++skip_;
                        return;
                    }
                } else {
                    // Noting the container replaces an earlier good value, so finish() fails on
                    // the wrong type instead of using the old number or flag.
                    if (topKey_ == TopKey::cursor) cursor_.set(Field::Kind::container);
                    if (topKey_ == TopKey::more) more_.set(Field::Kind::container);
                    ++skip_;
                    return;
                }
                break;
            case 2:
                if (!inNodes_ || !object) {
                    if (inNodes_) noteNodeError("The data couldn't be read: the value is not an object.");
                    ++skip_;
                    return;
                }
                inNode_ = true;
                nodeKey_ = -1;
                // Without this reset, a node lacking a member would take the value left by the
                // node before it.
                for (auto& f : fields_) f.set(Field::Kind::absent);
                break;
            default:  // a member of a node holding an object or array
                if (inNode_ && nodeKey_ >= 0) fields_[static_cast<std::size_t>(nodeKey_)].set(Field::Kind::container);
                ++skip_;
                return;
        }
        ++depth_;
    }

    void end() {
        if (skip_ > 0) {
            --skip_;
            return;
        }
        // depth_ is now the level at which the closed value sits: 2 for a node, 1 for the "nodes"
        // array, 0 for the page.
        --depth_;
        if (depth_ == 2 && inNode_) {
            inNode_ = false;
            // After a first fault, later nodes are still read but no longer built.
            if (!nodeError_) {
                try {
                    nodes_.push_back(makeNode(fields_));
                } catch (const json::DecodeError& e) {
                    // Kept as text rather than thrown through the parser, since a later "nodes"
                    // member may still replace this list.
                    noteNodeError(e.what());
                }
            }
        } else if (depth_ == 1 && inNodes_) {
            inNodes_ = false;
        }
    }

    // A (later) "nodes" member replaces any before it.
    void startNodes(Field::Kind kind, bool isArray) {
        nodesKind_ = kind;
        nodesIsArray_ = isArray;
        inNodes_ = isArray;
        nodes_.clear();
        // The error belongs to the replaced list, so a valid later "nodes" must not fail because
        // of it.
        nodeError_.reset();
    }

    void noteNodeError(std::string text) {
        if (!nodeError_) nodeError_ = std::move(text);
        nodes_.clear();  // no longer needed: the page fails
    }

    // Counts the containers entered; it stands still while skip_ is above zero.
    std::size_t depth_ = 0;
    std::size_t skip_ = 0;
    bool topIsObject_ = false;
    TopKey topKey_ = TopKey::other;
    Field::Kind nodesKind_ = Field::Kind::absent;
    bool nodesIsArray_ = false;
    bool inNodes_ = false;
    bool inNode_ = false;
    int nodeKey_ = -1;
    std::array<Field, nodeFieldCount> fields_;
    std::vector<RemoteNode> nodes_;
    std::optional<std::string> nodeError_;
    Field cursor_;
    Field more_;
};

}  // namespace

Changes decodeChangesPage(std::string_view text) {
    PageReader reader;
    // Must return before finish() runs, so that malformed text is reported ahead of any fault in
    // content.
    json::parseEvents(text, reader);
    return reader.finish();
}

}  // namespace vt::api
