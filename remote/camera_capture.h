// The vehicle's camera through Video4Linux2: MJPEG frames from memory-mapped streaming
// buffers, taken on a thread of its own so that nothing else ever waits on the device. The
// newest frame is kept, nothing older. A camera that is missing, goes away or comes back is
// tried again and again, its device opened anew by name each time (a replugged camera may
// come back as another /dev/videoN behind the same /dev/v4l/by-id/ name).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace remote {

struct CameraSettings {
    std::string device;  // e.g. /dev/video0 or /dev/v4l/by-id/...
    unsigned width = 640;
    unsigned height = 480;
    unsigned rate = 15;  // frames per second asked for, at most
};

struct CameraFrame {
    std::shared_ptr<const std::string> jpeg;  // null before the first frame
    uint64_t number = 0;                      // counts from 1, across reopenings
    std::chrono::steady_clock::time_point dequeued;
    unsigned width = 0;
    unsigned height = 0;
};

enum class CameraState {
    starting,   // not tried yet
    streaming,  // frames come
    missing,    // no such device, or it would not open
    lost,       // it went away or stopped sending; tried again
    unusable,   // it is there but offers no MJPEG, or refuses streaming
};

struct CameraStatus {
    CameraState state = CameraState::starting;
    std::string message;  // as the page shows it, e.g. "no camera"
};

class CameraCapture {
  public:
    // onChange is called on the capture thread for every frame and every change of status.
    CameraCapture(CameraSettings settings, std::function<void()> onChange);
    ~CameraCapture();
    CameraCapture(const CameraCapture&) = delete;
    CameraCapture& operator=(const CameraCapture&) = delete;

    // False when the thread could not be started.
    bool start();
    void stop();

    CameraFrame latest() const;
    CameraStatus status() const;

  private:
    void run();
    bool captureOnce();  // one opening of the device, until it fails or stop()
    void setStatus(CameraState state, const std::string& message);
    void setAbsent();
    bool waitForStop(std::chrono::milliseconds time);

    CameraSettings settings_;
    std::function<void()> onChange_;
    mutable std::mutex mutex_;
    CameraFrame latest_;
    CameraStatus status_;
    uint64_t frames_ = 0;
    bool streamedBefore_ = false;  // capture thread only
    std::atomic<bool> stopping_{false};
    int wakeFd_ = -1;
    std::thread thread_;
};

// What the device (or, with an empty name, each /dev/video*) offers: its name, and each
// format with its sizes and rates, as lines of text.
std::string describeCameras(const std::string& device);

}  // namespace remote
