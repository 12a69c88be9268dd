#include "framework/store/JSONFile.h"

namespace vt {

void JSONFile::writeText(const std::string& text, const std::filesystem::path& file, bool privateFile) {
    if (privateFile) {
        fs::writeFileAtomically(file, text, mode_t{0600});
        fs::excludeFromBackup(file);
    } else {
        fs::writeFileAtomically(file, text);
    }
}

}  // namespace vt
