/*
 * Checks stl::filesystem::listFiles against a scratch directory from rigs::TempDir. It returns one
 * full path per entry, including hidden files, symlinks and subdirectories, without entering
 * subdirectories and in no promised order. A missing path or a regular file makes it throw
 * std::filesystem::filesystem_error.
 */
#include "stl/filesystem.h"

#include "rigs/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(ListFiles, EveryEntryByFullPathWithoutDescending)
{
    rigs::TempDir dir;
    dir.write("a.log", "1");
    dir.write(".hidden", "2");
    std::filesystem::create_directory(dir.file("sub"));
    std::filesystem::create_symlink("a.log", dir.file("link"));
    dir.write("sub/inner", "3");

    std::vector<std::string> listed = stl::filesystem::listFiles(dir.path());
    // Sorted first because the listing order comes from the file system.
    std::sort(listed.begin(), listed.end());
    // The link is listed under its own path, and sub/inner is absent because sub is not descended.
    const std::vector<std::string> expected = {dir.file(".hidden"), dir.file("a.log"), dir.file("link"),
                                               dir.file("sub")};
    EXPECT_EQ(listed, expected);
}

TEST(ListFiles, EmptyDirectoryGivesNothing)
{
    rigs::TempDir dir;
    EXPECT_TRUE(stl::filesystem::listFiles(dir.path()).empty());
}

TEST(ListFiles, UnlistableDirectoryThrowsTheFileSystemError)
{
    rigs::TempDir dir;
    dir.write("plain", "x");
    for (const std::string& path : {dir.file("missing"), dir.file("plain")}) {
        EXPECT_THROW(stl::filesystem::listFiles(path), std::filesystem::filesystem_error) << path;
    }
}

} // namespace
