// The stand-in camera (camera_standin.cpp) as a test sets it up, and a viewer of the
// remote's camera stream that reads it part by part over a plain socket.
#pragma once

#include <chrono>
#include <map>
#include <string>

struct CameraPart {
    uint64_t number = 0;  // X-Frame-Number
    long ageUs = -1;      // X-Frame-Age-Us: from its dequeue to the start of its sending
    std::string jpeg;
};

class StandInCamera {
  public:
    // Makes a JPEG of width x height at test time (noise: one that hardly compresses).
    StandInCamera(const std::string& dir, unsigned width = 640, unsigned height = 480,
                  bool noise = false);
    // Plugs in (or changes) the camera device dir/name, with KEY=VALUE lines beyond its frame.
    void plug(const std::string& name, const std::string& extra = "") const;
    void unplug(const std::string& name) const;
    std::string device(const std::string& name) const { return dir_ + "/" + name; }
    // What the remote needs in its environment to see the stand-in.
    std::map<std::string, std::string> env() const;

  private:
    std::string dir_;
    std::string frame_;
};

// The camera's frame number in a stand-in's JPEG, or -1.
long standInFrameNumber(const std::string& jpeg);
bool isWholeJpeg(const std::string& jpeg);

class CameraViewer {
  public:
    // Asks for /api/camera with headers (e.g. "Authorization: Bearer ..."); a receive
    // buffer of receiveBytes when not 0.
    CameraViewer(int port, const std::string& headers, int receiveBytes = 0);
    ~CameraViewer();
    CameraViewer(const CameraViewer&) = delete;
    CameraViewer& operator=(const CameraViewer&) = delete;

    // The answer's status line and head, read until the blank line; false on a timeout.
    bool readHead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int status() const { return status_; }
    const std::string& head() const { return head_; }
    // The rest of a short answer (an error's JSON).
    std::string readBody(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next part of the stream; false on a timeout or the end.
    bool readPart(CameraPart& part, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool closedByServer(std::chrono::milliseconds timeout);

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
    std::string head_;
    int status_ = 0;
    bool ended_ = false;
};
