#include "replay_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <utility>
#include <vector>

#include "board_trace.h"
#include "replay_page.h"
#include "vehicle_files.h"

namespace remote {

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
    std::string text(size_t(info.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t count = pread(fd, &text[got], text.size() - got, off_t(got));
        if (count <= 0) break;
        got += size_t(count);
    }
    close(fd);
    // The trace may be growing: its last line counts once its line feed is there.
    text.resize(got);
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::vector<boardtrace::Record> records;
    tracetool::RunJoiner runs;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        boardtrace::Record record;
        std::string why;
        // As on the live view, a line of another kind is passed over, and a restart's run goes
        // on from the one before.
        if (boardtrace::parseLine(text.substr(start, end - start), record, why)) {
            record.timeUs = runs.join(record.timeUs);
            records.push_back(record);
        }
        start = end + 1;
    }
    if (records.empty()) {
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
    page = tracetool::replayPage(records, geometry, "the remote's board trace", pictures);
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
