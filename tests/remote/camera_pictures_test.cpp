// The store of the pictures taken at the ends of commands, and how an end is seen.
#include "camera_pictures.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "program_harness.h"
#include "temporary_directory.h"

namespace {

// Sorted, because readdir gives names in no fixed order. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = opendir(dir.c_str());
    while (dirent* entry = listing ? readdir(listing) : nullptr) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
            names.push_back(entry->d_name);
        }
    }
    if (listing) closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// Every file in the directory must have a picture's name, so a temporary file left behind fails
// the test too.
std::vector<uint64_t> numbersIn(const std::string& dir) {
    std::vector<uint64_t> numbers;
    for (const std::string& name : namesIn(dir)) {
        uint64_t number;
        int64_t unixMs;
        EXPECT_TRUE(remote::parsePictureName(name, number, unixMs)) << name;
        numbers.push_back(number);
    }
    return numbers;
}

// Each picture is 100 bytes, so a limit of 250 holds two of them (200) and not three (300): after
// five saves 4 and 5 are left, and after a sixth 5 and 6.
TEST(PictureStoreTest, KeepsTheLatestWithinItsCountAndBytesAndNumbersOnAfterARestart) {
    const std::string picture(100, 'j');
    const struct {
        const char* what;
        size_t maxPictures;
        uint64_t maxBytes;
        std::vector<uint64_t> kept;
        std::vector<uint64_t> keptAfterRestart;  // and one more saved
    } cases[] = {
        {"bounded by count", 3, 1 << 20, {3, 4, 5}, {4, 5, 6}},
        {"bounded by bytes", 500, 250, {4, 5}, {5, 6}},
        {"within both", 500, 1 << 20, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        TemporaryDirectory dir("k47c1-pictures");
        std::string error;
        {
            // The inner block destroys this store before the next one opens the same directory, as
            // a restart would.
            remote::PictureStore store(dir.path(), row.maxPictures, row.maxBytes);
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(store.save(picture, 1767323045000 + i, error),
                          remote::pictureName(uint64_t(i + 1), 1767323045000 + i))
                    << error;
            }
        }
        EXPECT_EQ(numbersIn(dir.path()), row.kept);
        // Started again, it counts on and keeps to its bounds with what was there.
        remote::PictureStore again(dir.path(), row.maxPictures, row.maxBytes);
        // The directory is all that the second store shares with the first, so number 6 has to
        // come from the files found there, where 5 is the highest in every row.
        EXPECT_EQ(again.save(picture, 1767323046000, error), remote::pictureName(6, 1767323046000));
        EXPECT_EQ(numbersIn(dir.path()), row.keptAfterRestart);
    }
}

// The store's directory does not exist. An empty name reports the failure, and the parent must
// stay empty, so the store may not create the directory on its own either.
TEST(PictureStoreTest, APictureThatCannotBeWrittenSaysWhyAndLeavesNothing) {
    TemporaryDirectory dir("k47c1-pictures");
    remote::PictureStore store(dir.path("missing"));
    std::string error;
    EXPECT_EQ(store.save("jpeg", 1767323045000, error), "");
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(CommandEndWatchTest, EachNewCopyOfTheFreeSignalIsOneEnd) {
    TemporaryDirectory dir("k47c1-free");
    const std::string free = dir.path("K47_CommandFree.bmp");
    writeFile(free, "picture");
    int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    remote::CommandEndWatch watch(dirFd);
    // The file is older than the watch, so it must be taken as the starting state.
    EXPECT_FALSE(watch.poll()) << "what was there at the start is no end";
    EXPECT_FALSE(watch.poll());
    // A sender removes it before its command; the controller copies it back after.
    ASSERT_EQ(unlink(free.c_str()), 0);
    // The removal alone is not an end; only the file's return is, and it is reported by one poll
    // and not by the next.
    EXPECT_FALSE(watch.poll());
    writeFile(free, "picture");
    EXPECT_TRUE(watch.poll());
    EXPECT_FALSE(watch.poll());
    // Copied anew over the old one, seen between two looks.
    writeFile(free + ".new", "picture");
    // The rename leaves no moment without the file, so the watch cannot rely on seeing it absent:
    // it has to tell the new copy from the old one.
    ASSERT_EQ(rename((free + ".new").c_str(), free.c_str()), 0);
    EXPECT_TRUE(watch.poll());
    EXPECT_FALSE(watch.poll());
    close(dirFd);
}

}  // namespace
