// The pictures of a run: one frame of the vehicle's camera at the end of every command, as
// the remote keeps them, named NNNNNN-YYYYMMDDTHHMMSS.mmmZ.jpg (the command's number and
// the time in UTC), and their places on a board trace's clock for the replay.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tracetool {

// The picture's name for number at unixMs; and the reverse, false for any other name.
std::string pictureName(uint64_t number, int64_t unixMs);
bool parsePictureName(const std::string& name, uint64_t& number, int64_t& unixMs);

struct RunPicture {
    std::string name;
    int64_t unixMs = 0;
    std::string jpeg;
};

// The latest maxPictures of dir, oldest first; false (and why in error) when dir cannot be
// read.
bool readRunPictures(const std::string& dir, size_t maxPictures, std::vector<RunPicture>& pictures,
                     std::string& error);

// Where on the trace's clock a picture taken at unixMs goes, for a trace whose last record
// (at lastUs) was written at endUnixMs: at the end of the command it followed (the latest of
// commandEndsUs up to 2 s before it), else as the clocks say; -1 when it lies outside
// [firstUs, lastUs] by more than that.
int64_t placePicture(int64_t unixMs, int64_t endUnixMs, int64_t firstUs, int64_t lastUs,
                     const std::vector<int64_t>& commandEndsUs);

}  // namespace tracetool
