/*
 * Turns a directory of camera frames into pictures that can be placed on a trace's timeline. A
 * file name carries the command's number and the UTC time, so reading a directory means parsing
 * each name, sorting by number, keeping the newest and loading their bytes. Placement is separate
 * arithmetic that touches no files: it maps a picture's wall-clock time to trace time and snaps it
 * to a command's end.
 */
#include "run_pictures.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace tracetool {
namespace {

// A picture is taken a few looks of the remote after its command ended.
constexpr int64_t maxDelayUs = 2000000;
// And the two clocks may differ by a little either way.
constexpr int64_t clockSlackUs = 500000;

}  // namespace

// For example, number 7 at 1500 ms gives 000007-19700101T000001.500Z.jpg. A number above 999999
// widens the field.
std::string pictureName(uint64_t number, int64_t unixMs) {
    time_t seconds = time_t(unixMs / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char name[64];
    snprintf(name, sizeof name, "%06llu-%04d%02d%02dT%02d%02d%02d.%03dZ.jpg",
             (unsigned long long)number, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, int(unixMs % 1000));
    return name;
}

bool parsePictureName(const std::string& name, uint64_t& number, int64_t& unixMs) {
    unsigned long long n = 0;
    int year, month, day, hour, minute, second, ms, used = 0;
    const size_t dash = name.find('-');
    // sscanf alone would take signs, leading blanks and trailing text, so the number must be plain
    // digits up to the dash, and %n must land on the name's end.
    if (name.size() < 28 || dash == 0 || dash == std::string::npos ||
        name.find_first_not_of("0123456789") != dash ||
        sscanf(name.c_str(), "%llu-%4d%2d%2dT%2d%2d%2d.%3dZ.jpg%n", &n, &year, &month, &day, &hour,
               &minute, &second, &ms, &used) != 8 ||
        size_t(used) != name.size() || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    struct tm utc;
    std::memset(&utc, 0, sizeof utc);
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // Set only once every check has passed, so a refused name leaves the caller's values alone.
    number = n;
    unixMs = int64_t(timegm(&utc)) * 1000 + ms;
    return true;
}

bool readRunPictures(const std::string& dir, size_t maxPictures, std::vector<RunPicture>& pictures,
                     std::string& error) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        error = dir + ": " + strerror(errno);
        return false;
    }
    struct Found {
        uint64_t number;
        int64_t unixMs;
        std::string name;
    };
    std::vector<Found> found;
    while (dirent* entry = readdir(listing)) {
        Found picture{0, 0, entry->d_name};
        if (parsePictureName(picture.name, picture.number, picture.unixMs)) {
            found.push_back(picture);
        }
    }
    closedir(listing);
    // By number rather than by name, as text order fails once the numbers differ in width.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.number < b.number; });
    // Trimmed before any file is read, so older pictures cost no memory; one skipped below is not
    // replaced by an older one.
    if (found.size() > maxPictures) found.erase(found.begin(), found.end() - long(maxPictures));
    pictures.clear();
    for (const Found& picture : found) {
        const std::string path = dir + "/" + picture.name;
        struct stat status;
        if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        std::ifstream file(path, std::ios::binary);
        RunPicture read{
            picture.name, picture.unixMs,
            std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())};
        // Only a JPEG goes into the page.
        if (read.jpeg.size() < 4 || read.jpeg.compare(0, 2, "\xff\xd8") != 0) continue;
        pictures.push_back(std::move(read));
    }
    return true;
}

int64_t placePicture(int64_t unixMs, int64_t endUnixMs, int64_t firstUs, int64_t lastUs,
                     const std::vector<int64_t>& commandEndsUs) {
    // A picture taken 3000 ms before the end of a trace with lastUs 60000000 lands at 57000000.
    const int64_t byClockUs = lastUs - (endUnixMs - unixMs) * 1000;
    if (byClockUs < firstUs - clockSlackUs || byClockUs > lastUs + maxDelayUs) return -1;
    int64_t best = -1;
    // The last match wins, so the ends must ascend to give the latest. For 57000000 the window is
    // 55000000 to 57500000.
    for (int64_t endUs : commandEndsUs) {
        if (endUs <= byClockUs + clockSlackUs && endUs >= byClockUs - maxDelayUs) best = endUs;
    }
    return best >= 0 ? best : std::min(std::max(byClockUs, firstUs), lastUs);
}

}  // namespace tracetool
