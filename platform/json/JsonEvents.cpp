/*
 * Streams the values of a JSON text to a handler without building a tree. nlohmann's parser calls
 * an adapter, which charges the parse budget first and then passes the value on. Malformed text
 * and text beyond the budget end in the same DecodeError. Calls already made to the handler are
 * not undone, so a caller must discard what it gathered when parseEvents throws.
 */
#include "platform/json/JsonEvents.h"

#include <nlohmann/json.hpp>

#include "platform/json/Json.h"
#include "platform/json/ParseBudget.h"

namespace vt::json {
namespace {

// Hands nlohmann's parser events on, charging each what parse() charges for it, so that both
// accept exactly the same documents.
class BoundedEvents {
public:
    using Json = nlohmann::json;

    BoundedEvents(Events& events, std::size_t textSize) : events_(events), budget_(textSize) {}

    bool null() {
        budget_.value();
        // The handlers return nothing, so they cannot stop the parse; the true tells the parser to
        // go on.
        events_.null();
        return true;
    }
    bool boolean(bool v) {
        budget_.value();
        events_.boolean(v);
        return true;
    }
    bool number_integer(Json::number_integer_t v) {
        budget_.value();
        events_.integer(v);
        return true;
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        budget_.value();
        events_.unsignedInteger(v);
        return true;
    }
    bool number_float(Json::number_float_t v, const Json::string_t&) {
        budget_.value();
        events_.floating(v);
        return true;
    }
    bool string(Json::string_t& v) {
        // The size must be read before the handler runs, since the handler may move the text out.
        budget_.string(v.size());
        events_.string(v);
        return true;
    }
    bool binary(Json::binary_t&) { return false; }  // never produced from JSON text
    bool key(Json::string_t& v) {
        budget_.key(v.size());
        events_.key(v);
        return true;
    }
    bool start_object(std::size_t) {
        // Charged first, so a container that exceeds the budget is never announced to the handler.
        budget_.enter();
        events_.startObject();
        return true;
    }
    bool start_array(std::size_t) {
        budget_.enter();
        events_.startArray();
        return true;
    }
    bool end_object() {
        budget_.leave();
        events_.endObject();
        return true;
    }
    bool end_array() {
        budget_.leave();
        events_.endArray();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // Unlike the tree builder this does not throw: false makes sax_parse return false, and
        // parseEvents then reaches its own throw.
        return false;
    }

private:
    Events& events_;
    detail::ParseBudget budget_;
};

}  // namespace

void parseEvents(std::string_view text, Events& events) {
    try {
        // Made anew for each call, so no charge carries over from one document to the next.
        BoundedEvents bounded(events, text.size());
        if (nlohmann::json::sax_parse(text.begin(), text.end(), &bounded)) return;
    } catch (const nlohmann::json::exception&) {
        // malformed: the one decoding failure below
    } catch (const detail::OutOfBounds&) {
        // beyond the parse budget: the same failure
    }
    throw DecodeError("The data couldn't be read because it isn't in the correct format.");
}

}  // namespace vt::json
