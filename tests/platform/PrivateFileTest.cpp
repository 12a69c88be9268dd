/*
 * Checks createPrivateFile in a fresh temporary folder: a new file is empty with mode 0600, while
 * a path already taken by a file or a symbolic link throws FsError with EEXIST.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/fs/FileSystem.h"

namespace vt::fs {
namespace {

TEST(PrivateFile, NewFilesAreTheOwnersAloneAndNothingExistingIsReused) {
    // mkdtemp writes the chosen name over the X's in this buffer, so dir is built only after the
    // call.
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir(pattern);
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(p, ignored);
        }
    } cleanup{dir};
    const auto path = dir / "materialised";
    createPrivateFile(path);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // An existing file, or a link planted where the file should go, is never opened.
    std::ofstream(path) << "kept";
    const auto target = dir / "elsewhere";
    const auto link = dir / "link";
    // The link dangles: a create that followed it would succeed and leave a file at target, which
    // the exists check below would notice.
    std::filesystem::create_symlink(target, link);
    for (const auto& taken : {path, link}) {
        try {
            createPrivateFile(taken);
            ADD_FAILURE() << "created over " << taken;
        } catch (const FsError& e) {
            EXPECT_EQ(e.code(), EEXIST);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

}  // namespace
}  // namespace vt::fs
