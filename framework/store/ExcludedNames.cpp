/*
 * Compares the whole string, so "a/.DS_Store" does not match while ".DS_Store" does.
 */
#include "framework/store/ExcludedNames.h"

namespace vt {

bool isExcludedFromSync(std::string_view name) {
    return name == ".DS_Store" || name.starts_with("._") || name == ".localized" || name.ends_with(".icloud") ||
           name == "Icon\r";
}

}  // namespace vt
