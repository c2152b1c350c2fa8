/*
 * Reads MJPEG frames from a V4L2 camera on a thread of its own and keeps the newest for other
 * threads to fetch, opening the device again whenever it is lost. run calls captureOnce over and
 * over; each call opens the device, checks it, sets format and rate, then moves frames from the
 * driver's buffers into latest_ until something fails or stop is called. mutex_ guards latest_ and
 * status_, and the change callback runs on the capture thread with the mutex released. start must
 * come first, as it makes the event descriptor that stop uses to wake the thread. describeCameras
 * stands apart and lists devices as text.
 */
#include "camera_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace remote {
namespace {

constexpr unsigned bufferCount = 4;
constexpr auto retryInterval = std::chrono::seconds(1);
constexpr auto unusableRetryInterval = std::chrono::seconds(5);
// A camera that sends nothing for this long is taken as lost and opened again.
constexpr auto stallTime = std::chrono::seconds(3);
constexpr int pollTimeoutMs = 500;

// A signal can interrupt an ioctl before it has done its work; that is no failure of the device,
// so the call is repeated.
int xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The code holds its characters lowest byte first: 0x47504a4d gives 4d, 4a, 50, 47, which is
// "MJPG". Padding blanks are dropped, so "Y16 " reads "Y16".
std::string fourcc(uint32_t code) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        char c = char((code >> shift) & 0xff);
        if (c != ' ' && c != '\0') text += c;
    }
    return text;
}

bool isMjpeg(uint32_t code) {
    return code == V4L2_PIX_FMT_MJPEG || code == V4L2_PIX_FMT_JPEG;
}

std::vector<uint32_t> formatsOf(int fd) {
    std::vector<uint32_t> formats;
    // The driver ends the list by failing for an index past the last format; 64 bounds the loop if
    // it does not.
    for (uint32_t index = 0; index < 64; ++index) {
        v4l2_fmtdesc description;
        std::memset(&description, 0, sizeof description);
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &description) < 0) break;
        formats.push_back(description.pixelformat);
    }
    return formats;
}

struct Mapping {
    // mmap reports failure with MAP_FAILED, not null, so this marks a mapping that the destructor
    // must leave alone.
    void* start = MAP_FAILED;
    size_t length = 0;
};

// The device's buffers and its stream, given back in any case.
class Streaming {
  public:
    explicit Streaming(int fd) : fd_(fd) {}
    // Undoes begin in reverse, and only as far as it got: stream off, memory unmapped, buffers
    // released. The buffers come last because a driver may refuse to free them while they are
    // mapped.
    ~Streaming() {
        if (on_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        for (Mapping& mapping : mappings_) {
            if (mapping.start != MAP_FAILED) munmap(mapping.start, mapping.length);
        }
        if (requested_) {
            v4l2_requestbuffers none;
            std::memset(&none, 0, sizeof none);
            none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            none.memory = V4L2_MEMORY_MMAP;
            // The count is still 0 from the memset, which asks the driver to free all buffers.
            xioctl(fd_, VIDIOC_REQBUFS, &none);
        }
    }
    // Empty when it worked; else what failed.
    std::string begin() {
        v4l2_requestbuffers request;
        std::memset(&request, 0, sizeof request);
        request.count = bufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &request) < 0) return failed("asking for buffers");
        requested_ = true;
        // The driver may grant another number than asked and writes it into request.count, which
        // the loop below follows. With a single buffer it would have none to fill while a frame is
        // being read.
        if (request.count < 2) return "too few buffers";
        for (uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer;
            std::memset(&buffer, 0, sizeof buffer);
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = index;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) < 0) return failed("querying a buffer");
            Mapping mapping;
            mapping.length = buffer.length;
            // The offset comes from VIDIOC_QUERYBUF and only tells mmap which buffer is meant; it
            // is no position in a file.
            mapping.start = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                 buffer.m.offset);
            if (mapping.start == MAP_FAILED) return failed("mapping a buffer");
            // Stored before the buffer is queued, so that the destructor unmaps it even if
            // queueing fails. Its place in the vector equals the driver's index, on which
            // mapping() relies.
            mappings_.push_back(mapping);
            // All buffers are handed to the driver before the stream starts, so it has somewhere
            // to put the first frames.
            if (xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) return failed("queueing a buffer");
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return failed("starting the stream");
        on_ = true;
        return "";
    }
    const Mapping& mapping(uint32_t index) const { return mappings_.at(index); }
    size_t count() const { return mappings_.size(); }

  private:
    static std::string failed(const char* what) {
        return std::string(what) + ": " + strerror(errno);
    }
    int fd_;
    bool requested_ = false;
    bool on_ = false;
    std::vector<Mapping> mappings_;
};

class Device {
  public:
    // O_NONBLOCK lets VIDIOC_DQBUF return EAGAIN when no frame is ready, instead of blocking where
    // stop could not wake the thread.
    explicit Device(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~Device() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

CameraCapture::CameraCapture(CameraSettings settings, std::function<void()> onChange)
    : settings_(std::move(settings)), onChange_(std::move(onChange)) {}

// The thread polls wakeFd_, so it must have ended before the descriptor is closed.
CameraCapture::~CameraCapture() {
    stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

// Call it once: assigning to a thread_ that is still running would end the program, and after stop
// the flag stopping_ stays set. If the thread cannot be made, the destructor still closes wakeFd_.
bool CameraCapture::start() {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) return false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// The flag is set before the write, so the woken thread finds it. The event is not read back, so
// the descriptor stays readable and later polls return at once too. A second call is harmless, but
// calling from the change callback is not: the capture thread would join itself.
void CameraCapture::stop() {
    stopping_ = true;
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) {
            // Already woken.
        }
    }
    if (thread_.joinable()) thread_.join();
}

CameraFrame CameraCapture::latest() const {
    std::lock_guard<std::mutex> hold(mutex_);
    // The copy shares the picture with latest_. A new frame replaces the pointer and not the
    // bytes, so a reader may keep its copy as long as it likes.
    return latest_;
}

CameraStatus CameraCapture::status() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return status_;
}

// Said once for each change, not for each try.
void CameraCapture::setStatus(CameraState state, const std::string& message) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (status_.state == state && status_.message == message) return;
        status_.state = state;
        status_.message = message;
        // Outside streaming the last picture is dropped, so that an old one is not taken for the
        // present view.
        if (state != CameraState::streaming) latest_ = CameraFrame();
    }
    printf("k47c1-remote: camera %s: %s\n", settings_.device.c_str(), message.c_str());
    // The lock has ended with the block above, so the callback may call latest or status without a
    // deadlock.
    if (onChange_) onChange_();
}

// Gone since it last sent, the page says so until it is back; else there is none.
void CameraCapture::setAbsent() {
    if (streamedBefore_) {
        setStatus(CameraState::lost, "camera lost, retrying");
    } else {
        setStatus(CameraState::missing, "no camera");
    }
}

bool CameraCapture::waitForStop(std::chrono::milliseconds time) {
    pollfd wake = {wakeFd_, POLLIN, 0};
    poll(&wake, 1, int(time.count()));
    // The flag decides, not the result of poll, which also returns early for a signal; a pause cut
    // short only brings the next try forward.
    return stopping_;
}

void CameraCapture::run() {
    while (!stopping_) {
        // captureOnce must stand first: the other way round, || would skip it once streamedBefore_
        // is true, and a lost camera would not be tried again.
        streamedBefore_ = captureOnce() || streamedBefore_;
        if (stopping_) break;
        CameraState now = status().state;
        // An unusable camera is there but does not fit, which seldom changes by itself, so it is
        // asked less often than a missing one.
        auto pause = now == CameraState::unusable ? unusableRetryInterval : retryInterval;
        waitForStop(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    }
}

// True when at least one frame came.
bool CameraCapture::captureOnce() {
    Device device(settings_.device);
    if (device.fd() < 0) {
        setAbsent();
        return false;
    }
    const int fd = device.fd();
    v4l2_capability capability;
    std::memset(&capability, 0, sizeof capability);
    if (xioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) {
        setAbsent();
        return false;
    }
    // capabilities covers the whole physical device and device_caps only this node. One camera may
    // have several nodes, some of which give no pictures.
    uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
                                                                     : capability.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
        setStatus(CameraState::unusable, "not a camera that streams");
        return false;
    }
    std::vector<uint32_t> formats = formatsOf(fd);
    auto mjpeg = std::find_if(formats.begin(), formats.end(), isMjpeg);
    if (mjpeg == formats.end()) {
        std::string offered;
        for (uint32_t code : formats) offered += (offered.empty() ? "" : ", ") + fourcc(code);
        setStatus(CameraState::unusable, "the camera offers no MJPEG, only " +
                                             (offered.empty() ? "nothing" : offered) +
                                             "; a camera that gives MJPEG is needed");
        return false;
    }
    v4l2_format format;
    std::memset(&format, 0, sizeof format);
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = settings_.width;
    format.fmt.pix.height = settings_.height;
    format.fmt.pix.pixelformat = *mjpeg;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    // The driver may change size and format to what it can do and writes its choice back, hence
    // the second test. From here on format holds the real size, not settings_.
    if (xioctl(fd, VIDIOC_S_FMT, &format) < 0 || !isMjpeg(format.fmt.pix.pixelformat)) {
        setStatus(CameraState::unusable, std::string("cannot set MJPEG: ") + strerror(errno));
        return false;
    }
    v4l2_streamparm parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The rate is set as the time for one frame: 15 frames/s is 1/15 s. Drivers without this
    // setting keep their own rate, and the loop below thins the frames out.
    if (xioctl(fd, VIDIOC_G_PARM, &parameters) == 0 &&
        (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
        parameters.parm.capture.timeperframe.numerator = 1;
        parameters.parm.capture.timeperframe.denominator = settings_.rate;
        xioctl(fd, VIDIOC_S_PARM, &parameters);  // the nearest it offers is as good
    }

    // Declared after device, so it is destroyed first, while the descriptor it needs is still
    // open.
    Streaming streaming(fd);
    std::string failure = streaming.begin();
    if (!failure.empty()) {
        // The camera went away between opening and starting, so it counts as absent, not as
        // unusable, and is tried again sooner.
        if (errno == ENODEV) {
            setAbsent();
        } else {
            setStatus(CameraState::unusable, "the camera would not stream: " + failure);
        }
        return false;
    }
    // Faster than asked, frames are left out: the rate is a bound for the link and the CPU.
    const auto minInterval = std::chrono::microseconds(800000 / settings_.rate);
    // The stall time counts from here, so a camera that starts but sends nothing is given up after
    // 3 s as well.
    auto lastFrame = std::chrono::steady_clock::now();
    // Set back by one interval so that the first whole frame is kept at once.
    auto lastKept = lastFrame - minInterval;
    bool any = false;
    while (!stopping_) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Waking for stop comes through wakeFd_; the timeout is there so that the stall check
        // below runs even when no frame comes.
        int ready = poll(waits, 2, pollTimeoutMs);
        if (ready < 0 && errno != EINTR) break;
        auto now = std::chrono::steady_clock::now();
        if (stopping_) break;
        if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            setStatus(CameraState::lost, "camera lost, retrying");
            return any;
        }
        // Nothing whole for a while, whether nothing comes or only broken frames.
        if (now - lastFrame >= stallTime) {
            setStatus(CameraState::lost, "camera lost, retrying");
            return any;
        }
        if (!(waits[0].revents & POLLIN)) continue;
        v4l2_buffer buffer;
        std::memset(&buffer, 0, sizeof buffer);
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        // The buffer taken here belongs to this thread until VIDIOC_QBUF gives it back, so its
        // bytes must not be read after that.
        if (xioctl(fd, VIDIOC_DQBUF, &buffer) < 0) {
            // poll announced a frame but none is ready: no error, just wait again.
            if (errno == EAGAIN) continue;
            setStatus(CameraState::lost, "camera lost, retrying");
            return any;
        }
        // The remainder keeps any index within the mappings. count() is at least 2 here, since
        // begin succeeded.
        const Mapping& mapping = streaming.mapping(buffer.index % streaming.count());
        const auto* bytes = static_cast<const unsigned char*>(mapping.start);
        // A frame cut short (larger than its buffer, or damaged on the bus) is left out.
        bool whole = !(buffer.flags & V4L2_BUF_FLAG_ERROR) && buffer.bytesused >= 4 &&
                     buffer.bytesused <= mapping.length && bytes[0] == 0xff && bytes[1] == 0xd8;
        // Only whole frames show that the camera works.
        if (whole) lastFrame = now;
        if (whole && now - lastKept >= minInterval) {
            lastKept = now;
            // Copied because the driver will fill this buffer again, and before the lock is taken,
            // so that readers do not wait for the copy.
            auto jpeg = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes),
                                                            size_t(buffer.bytesused));
            {
                std::lock_guard<std::mutex> hold(mutex_);
                latest_.jpeg = std::move(jpeg);
                // The count goes on when the camera is opened again, so a reader can tell a new
                // frame by its number even after a loss.
                latest_.number = ++frames_;
                latest_.dequeued = now;
                latest_.width = format.fmt.pix.width;
                latest_.height = format.fmt.pix.height;
            }
            // Streaming is reported with the first kept frame, not when the stream starts, and
            // after latest_ is filled, so that whoever hears of it finds a picture.
            if (!any) {
                any = true;
                setStatus(CameraState::streaming, "streaming MJPEG " +
                                                      std::to_string(format.fmt.pix.width) + "x" +
                                                      std::to_string(format.fmt.pix.height));
            }
            if (onChange_) onChange_();
        }
        // Broken and left-out frames give their buffer back too; otherwise the driver would soon
        // have none left to fill.
        if (xioctl(fd, VIDIOC_QBUF, &buffer) < 0) {
            setStatus(CameraState::lost, "camera lost, retrying");
            return any;
        }
    }
    return any;
}

// Needs no running capture. With a device given only that one is described, else what /dev holds;
// a device that fails gets a line of its own and the others are still listed.
std::string describeCameras(const std::string& device) {
    std::vector<std::string> paths;
    if (!device.empty()) {
        paths.push_back(device);
    } else if (DIR* dev = opendir("/dev")) {
        while (dirent* entry = readdir(dev)) {
            if (strncmp(entry->d_name, "video", 5) == 0) {
                paths.push_back(std::string("/dev/") + entry->d_name);
            }
        }
        closedir(dev);
        // readdir has no fixed order. The sort is by text, so video10 comes before video2.
        std::sort(paths.begin(), paths.end());
    }
    if (paths.empty()) return "no camera: no /dev/video* device\n";
    std::string text;
    for (const std::string& path : paths) {
        Device opened(path);
        v4l2_capability capability;
        std::memset(&capability, 0, sizeof capability);
        // If the open fails, the ioctl is not tried, so errno below belongs to whichever call
        // failed.
        if (opened.fd() < 0 || xioctl(opened.fd(), VIDIOC_QUERYCAP, &capability) < 0) {
            text += path + ": cannot be opened (" + strerror(errno) + ")\n";
            continue;
        }
        const int fd = opened.fd();
        text += path + ": " + reinterpret_cast<const char*>(capability.card) + " (" +
                reinterpret_cast<const char*>(capability.driver) + ")\n";
        std::vector<uint32_t> formats = formatsOf(fd);
        if (formats.empty()) text += "  no capture formats\n";
        for (uint32_t code : formats) {
            text += "  " + fourcc(code) + (isMjpeg(code) ? " (usable)" : " (not usable: no MJPEG)");
            text += "\n";
            for (uint32_t size = 0; size < 64; ++size) {
                v4l2_frmsizeenum frameSize;
                std::memset(&frameSize, 0, sizeof frameSize);
                frameSize.index = size;
                frameSize.pixel_format = code;
                if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &frameSize) < 0) break;
                // Such a driver gives one entry with a range in place of a list, so there is no
                // further index to ask for.
                if (frameSize.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
                    text += "    " + std::to_string(frameSize.stepwise.min_width) + "x" +
                            std::to_string(frameSize.stepwise.min_height) + " to " +
                            std::to_string(frameSize.stepwise.max_width) + "x" +
                            std::to_string(frameSize.stepwise.max_height) + "\n";
                    break;
                }
                const unsigned width = frameSize.discrete.width;
                const unsigned height = frameSize.discrete.height;
                text += "    " + std::to_string(width) + "x" + std::to_string(height) + ":";
                for (uint32_t interval = 0; interval < 32; ++interval) {
                    v4l2_frmivalenum rate;
                    std::memset(&rate, 0, sizeof rate);
                    rate.index = interval;
                    rate.pixel_format = code;
                    rate.width = width;
                    rate.height = height;
                    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &rate) < 0) break;
                    // Only single rates are listed; a range ends the list, and a zero numerator
                    // would mean dividing by zero below.
                    if (rate.type != V4L2_FRMIVAL_TYPE_DISCRETE || rate.discrete.numerator == 0) {
                        break;
                    }
                    char fps[32];
                    // The driver gives seconds for one frame, so the fraction is turned over: 1/30
                    // prints 30, and 1001/30000 prints 29.97.
                    snprintf(fps, sizeof fps, " %g",
                             double(rate.discrete.denominator) / rate.discrete.numerator);
                    text += fps;
                }
                text += " frames/s\n";
            }
        }
    }
    return text;
}

}  // namespace remote
