#include "platform/json/JsonEvents.h"

#include <nlohmann/json.hpp>

#include "platform/json/Json.h"

namespace vt::json {
namespace {

struct OutOfBounds {};

// Hands nlohmann's parser events on, charging each what parse() charges for it, so that both
// accept exactly the same documents.
class BoundedEvents {
public:
    using Json = nlohmann::json;

    BoundedEvents(Events& events, std::size_t budget) : events_(events), left_(budget) {}

    bool null() {
        charge(valueCost);
        events_.null();
        return true;
    }
    bool boolean(bool v) {
        charge(valueCost);
        events_.boolean(v);
        return true;
    }
    bool number_integer(Json::number_integer_t v) {
        charge(valueCost);
        events_.integer(v);
        return true;
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        charge(valueCost);
        events_.unsignedInteger(v);
        return true;
    }
    bool number_float(Json::number_float_t v, const Json::string_t&) {
        charge(valueCost);
        events_.floating(v);
        return true;
    }
    bool string(Json::string_t& v) {
        charge(valueCost + heapCost + v.size());
        events_.string(v);
        return true;
    }
    bool binary(Json::binary_t&) { return false; }  // never produced from JSON text
    bool key(Json::string_t& v) {
        charge(memberCost + v.size());
        events_.key(v);
        return true;
    }
    bool start_object(std::size_t) {
        enter();
        events_.startObject();
        return true;
    }
    bool start_array(std::size_t) {
        enter();
        events_.startArray();
        return true;
    }
    bool end_object() {
        --depth_;
        events_.endObject();
        return true;
    }
    bool end_array() {
        --depth_;
        events_.endArray();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    // The same charges as parse()'s tree builder.
    static constexpr std::size_t valueCost = 32;
    static constexpr std::size_t heapCost = 48;
    static constexpr std::size_t memberCost = 96;

    void charge(std::size_t cost) {
        if (cost > left_) throw OutOfBounds{};
        left_ -= cost;
    }
    void enter() {
        if (++depth_ > maxDepth) throw OutOfBounds{};
        charge(valueCost + heapCost);
    }

    Events& events_;
    std::size_t depth_ = 0;
    std::size_t left_;
};

}  // namespace

void parseEvents(std::string_view text, Events& events) {
    const std::size_t budget = minimumBudget + text.size() * budgetPerByte;
    try {
        BoundedEvents bounded(events, budget);
        if (nlohmann::json::sax_parse(text.begin(), text.end(), &bounded)) return;
    } catch (const nlohmann::json::exception&) {
    } catch (const OutOfBounds&) {
    }
    throw DecodeError("The data couldn't be read because it isn't in the correct format.");
}

}  // namespace vt::json
