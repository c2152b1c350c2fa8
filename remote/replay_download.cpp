#include "replay_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "board_trace.h"
#include "memory_release.h"
#include "replay_page.h"
#include "vehicle_files.h"

namespace remote {
namespace {

constexpr size_t readPieceBytes = 64 * 1024;

}  // namespace

bool replayOfTrace(const std::string& path, const tracetool::VehicleGeometry& geometry,
                   std::string& page, int& status, std::string& error,
                   const std::string& picturesDir) {
    int fd = path.empty() ? -1 : vehiclefiles::openRegularFile(AT_FDCWD, path.c_str());
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size == 0) {
        if (fd >= 0) close(fd);
        status = 404;
        error = "no board trace to replay yet";
        return false;
    }
    if (info.st_size > maxReplayTraceBytes) {
        close(fd);
        status = 413;
        error = "the trace is larger than 8 MiB: make its replay with k47c1-trace html";
        return false;
    }
    // Read a piece at a time, up to the size it had: the trace may be growing, and its last
    // line counts once its line feed is there.
    tracetool::ReplayRun run(geometry);
    tracetool::RunJoiner runs;
    {
        std::vector<char> piece(readPieceBytes);
        std::string line;
        off_t offset = 0;
        while (offset < info.st_size) {
            const size_t wanted =
                size_t(std::min<off_t>(off_t(piece.size()), info.st_size - offset));
            const ssize_t count = pread(fd, piece.data(), wanted, offset);
            if (count <= 0) break;
            offset += count;
            const char* next = piece.data();
            const char* end = next + count;
            while (const char* feed =
                       static_cast<const char*>(memchr(next, '\n', size_t(end - next)))) {
                line.append(next, feed);
                boardtrace::Record record;
                std::string why;
                // As on the live view, a line of another kind is passed over, and a restart's
                // run goes on from the one before.
                if (boardtrace::parseLine(line, record, why)) {
                    record.timeUs = runs.join(record.timeUs);
                    run.add(record);
                }
                line.clear();
                next = feed + 1;
            }
            line.append(next, end);
        }
    }
    close(fd);
    if (run.records() == 0) {
        status = 404;
        error = "no board trace to replay yet";
        return false;
    }
    tracetool::ReplayPictures pictures;
    std::string unread;
    // Without its pictures the replay is still worth having.
    if (!picturesDir.empty() &&
        tracetool::readRunPictures(picturesDir, tracetool::maxReplayPictures, pictures.pictures,
                                   unread)) {
        pictures.endUnixMs = int64_t(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    }
    page = run.page("the remote's board trace", pictures);
    return true;
}

bool ReplayMaker::start(const std::string& path, const tracetool::VehicleGeometry& geometry,
                        const std::string& picturesDir, std::function<void(Replay&)> done) {
    std::lock_guard<std::mutex> hold(lock_);
    if (busy_) return false;
    // The one before has made its replay: at most its handing over is left.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, path, geometry, picturesDir, done] {
        Replay replay;
        try {
            replay.made = replayOfTrace(path, geometry, replay.page, replay.status, replay.error,
                                        picturesDir);
        } catch (const std::exception&) {
            // Out of memory, most likely; the server goes on.
            replay = Replay();
            replay.error = "the replay could not be made";
        }
        // What making it took beside the page itself.
        giveBackFreedMemory();
        {
            // Free for the next before this one is handed over, so that whoever has it may
            // ask again at once.
            std::lock_guard<std::mutex> free(lock_);
            busy_ = false;
        }
        try {
            done(replay);
        } catch (const std::exception&) {
            // Out of memory: its client has no answer, the remote goes on.
        }
    });
    // Only once it is under way: a thread that could not be started leaves it free.
    busy_ = true;
    return true;
}

void ReplayMaker::finish() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> hold(lock_);
        worker.swap(worker_);
    }
    if (worker.joinable()) worker.join();
}

}  // namespace remote
