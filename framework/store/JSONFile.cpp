/*
 * Moves text between disk and the header's templates; file errors on reading become none, while
 * writing errors reach the caller.
 */
#include "framework/store/JSONFile.h"

#include <cerrno>

#include "platform/log/Log.h"

namespace vt {

std::optional<std::string> JSONFile::readText(const std::filesystem::path& file) {
    try {
        return fs::readRegularFile(file, maxBytes);
    } catch (const fs::FsError& error) {
        // A file not written yet is an ordinary case, so it stays out of the log.
        if (error.code() != ENOENT) {
            Logger("app.vantrel", "store").error("ignoring " + file.filename().string() + ": " + error.what());
        }
        return std::nullopt;
    }
}

void JSONFile::writeText(const std::string& text, const std::filesystem::path& file, bool privateFile) {
    if (privateFile) {
        fs::writeFileAtomically(file, text, mode_t{0600});
        // Each write puts a new file in place, so the mark is set again afterwards.
        fs::excludeFromBackup(file);
    } else {
        fs::writeFileAtomically(file, text);
    }
}

}  // namespace vt
