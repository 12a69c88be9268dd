#pragma once

// The bounds every JSON reader of ours charges against, so that the tree parser and the event
// parser accept exactly the same documents. Internal to platform/json.

#include <cstddef>

#include "platform/json/JsonFwd.h"

namespace vt::json::detail {

// Thrown from inside the parser when a document goes past its bounds; reported as any other
// malformed document.
struct OutOfBounds {};

// Refuses documents nested deeper than maxDepth and documents whose tree would take more than
// minimumBudget + budgetPerByte bytes per byte of text. Each event is charged about what it costs
// in memory as a tree: a value slot (with room for its array's growth), the heap string or
// container behind it, an object member's map node and key.
class ParseBudget {
public:
    explicit ParseBudget(std::size_t textSize) : left_(minimumBudget + textSize * budgetPerByte) {}

    void value() { charge(valueCost); }
    void string(std::size_t size) { charge(valueCost + heapCost + size); }
    void key(std::size_t size) { charge(memberCost + size); }
    void enter() {
        if (++depth_ > maxDepth) throw OutOfBounds{};
        charge(valueCost + heapCost);
    }
    void leave() { --depth_; }

private:
    static constexpr std::size_t valueCost = 32;
    static constexpr std::size_t heapCost = 48;
    static constexpr std::size_t memberCost = 96;

    void charge(std::size_t cost) {
        if (cost > left_) throw OutOfBounds{};
        left_ -= cost;
    }

    std::size_t depth_ = 0;
    std::size_t left_;
};

}  // namespace vt::json::detail
