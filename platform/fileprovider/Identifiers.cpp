#include "platform/fileprovider/Identifiers.h"

namespace vt::fp {

// Fixed bytes that no page made from a decimal offset can equal.
Page Page::initialPageSortedByName() { return Page{std::string("\x00initial-by-name", 16)}; }
Page Page::initialPageSortedByDate() { return Page{std::string("\x00initial-by-date", 16)}; }

}  // namespace vt::fp
