// A USB camera for the tests, preloaded into k47c1-remote (LD_PRELOAD): it answers the
// Video4Linux2 calls of the capture the way the kernel's UVC driver does, for every device
// file under $K47C1_CAMERA_STANDIN whose name begins with "video". Such a file holds lines
// of KEY=VALUE, read again at every call, so that a test changes the camera as it runs:
//   frame=PATH      a JPEG (made by the test); each frame is it with "frame N" in a comment
//   formats=LIST    the formats offered, e.g. MJPG,YUYV (MJPG)
//   rate=N          frames a second it gives, whatever is asked (what is asked, up to 30)
//   fault=stall     it stops sending; fault=oversize: every frame is larger than its buffer
//   buffer=BYTES    each buffer's length (width x height x 2, as UVC makes it)
// Removing the file unplugs the camera: poll says POLLERR and every call ENODEV, as on a
// real unplug. Writing it again (under any name) plugs one in.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
    unsigned width, height;
};
// Sizes offered for every format. The first is a new camera's default and also wins a tie when
// S_FMT looks for the nearest.
constexpr Size sizes[] = {{640, 480}, {320, 240}, {1280, 720}};
constexpr unsigned rates[] = {30, 15, 5};
constexpr unsigned maxRate = 30;

// A buffer is in one of three states: with the reader (neither flag set), queued by QBUF, or done
// once makeFrames has filled it. DQBUF gives it back to the reader. The two flags are never set
// together.
struct Buffer {
    void* memory = nullptr;
    size_t length = 0;
    bool queued = false;
    bool done = false;  // filled, waiting for DQBUF
    uint32_t bytesused = 0;
    uint32_t flags = 0;
    uint32_t sequence = 0;
};

// One open descriptor's state. Opening the same device file twice gives two cameras with their own
// format, buffers and clock, which share just the file's settings.
struct Camera {
    std::string path;
    unsigned width = 640, height = 480;
    uint32_t pixelformat = V4L2_PIX_FMT_MJPEG;
    unsigned askedRate = 30;
    bool streaming = false;
    std::vector<Buffer> buffers;
    std::vector<size_t> fillOrder;  // queued buffers, in the order they were queued
    Clock::time_point started;
    uint64_t framesDue = 0;  // frames the camera has made since it started streaming
    // Not reset by STREAMON, unlike framesDue, so frame numbers go on rising when a stream is
    // stopped and started on the same descriptor. A new open starts again at 1.
    uint32_t sequence = 0;
};

// A rate or buffer of 0 means that the file does not set it, and present stays false when the file
// cannot be opened.
struct Config {
    bool present = false;
    std::string frame;
    std::vector<uint32_t> formats{V4L2_PIX_FMT_MJPEG};
    unsigned rate = 0;
    std::string fault;
    size_t buffer = 0;
};

// Guards cameras and also the static caches in readConfig and frameBytes, which have no lock of
// their own: call those two with it held. It is not recursive, so code that holds it must not
// reach a wrapper below that takes it again.
std::mutex lock;
std::map<int, Camera> cameras;

// Finds the definition that comes after this library in the search order, which is the real
// function. Calling it by its plain name would land in the wrapper again.
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Short names are padded with spaces, as V4L2 codes are: "Y10" becomes "Y10 ". Anything past four
// characters is dropped.
uint32_t fourccOf(const std::string& text) {
    char code[4] = {' ', ' ', ' ', ' '};
    for (size_t i = 0; i < 4 && i < text.size(); ++i) code[i] = text[i];
    return v4l2_fourcc(code[0], code[1], code[2], code[3]);
}

// Lines without "=" and unknown keys are skipped, and a key given twice takes its last value. That
// is how the extra lines of a test can override the frame written before them.
Config parseConfig(const std::string& path) {
    Config config;
    std::ifstream file(path);
    if (!file) return config;
    config.present = true;
    std::string line;
    while (std::getline(file, line)) {
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "frame") config.frame = value;
        if (key == "rate") config.rate = unsigned(atoi(value.c_str()));
        if (key == "fault") config.fault = value;
        if (key == "buffer") config.buffer = size_t(atol(value.c_str()));
        if (key == "formats") {
            // A formats line replaces the default MJPG instead of adding to it.
            config.formats.clear();
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) config.formats.push_back(fourccOf(item));
        }
    }
    return config;
}

// Read again at most every few milliseconds: the stand-in runs inside the measured remote.
Config readConfig(const std::string& path) {
    struct Cached {
        Config config;
        Clock::time_point read;
    };
    static std::map<std::string, Cached> cache;
    Clock::time_point now = Clock::now();
    auto found = cache.find(path);
    // A missing file is remembered as well, so an unplug or a new plug under the same name can go
    // unnoticed for up to 20 ms.
    if (found != cache.end() && now - found->second.read < std::chrono::milliseconds(20)) {
        return found->second.config;
    }
    Cached fresh{parseConfig(path), now};
    cache[path] = fresh;
    return fresh.config;
}

bool isStandIn(const char* path) {
    const char* dir = getenv("K47C1_CAMERA_STANDIN");
    if (dir == nullptr || *dir == '\0' || path == nullptr) return false;
    char resolved[PATH_MAX], base[PATH_MAX];
    // Both paths are resolved, so a device reached through a symbolic link still counts. Resolving
    // needs an existing file, so an unplugged camera is left to the real open, which then reports
    // it missing.
    if (realpath(path, resolved) == nullptr || realpath(dir, base) == nullptr) return false;
    size_t length = strlen(base);
    // The slash is compared so that a base of "/tmp/cam" does not claim "/tmp/camera/video0".
    return strncmp(resolved, base, length) == 0 && resolved[length] == '/' &&
           strncmp(resolved + length + 1, "video", 5) == 0;
}

std::string resolvedPath(const char* path) {
    char resolved[PATH_MAX];
    // The file can vanish after isStandIn found it. The path is then kept as it was given.
    return realpath(path, resolved) != nullptr ? resolved : path;
}

int openStandIn(const char* path) {
    std::lock_guard<std::mutex> hold(lock);
    Config config = readConfig(resolvedPath(path));
    if (!config.present) {
        errno = ENOENT;
        return -1;
    }
    // An eventfd supplies a real descriptor number that the kernel will not hand out again until
    // it is closed. Nothing is ever written to it, so it does not become readable by itself;
    // readiness comes from the poll wrapper.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    Camera camera;
    camera.path = resolvedPath(path);
    cameras[fd] = camera;
    return fd;
}

// The JPEG of frame number, with the number in a comment after its start.
std::string frameBytes(const Config& config, uint64_t number) {
    // A picture is read once per path and kept for the life of the process. To change what a
    // running camera shows, a test has to name another path, not rewrite the same file.
    static std::map<std::string, std::string> pictures;
    auto found = pictures.find(config.frame);
    if (found == pictures.end()) {
        std::ifstream file(config.frame, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        found = pictures.emplace(config.frame, bytes).first;
    }
    const std::string& jpeg = found->second;
    // A missing or empty picture has no start marker to put the comment after, so it is returned
    // as it is, without a number.
    if (jpeg.size() < 2) return jpeg;
    std::string text = "frame " + std::to_string(number);
    std::string comment = "\xff\xfe";
    // The length counts its own two bytes, high byte first: "frame 7" has 7 characters, so the
    // bytes are 0 and 9.
    comment += char((text.size() + 2) >> 8);
    comment += char((text.size() + 2) & 0xff);
    comment += text;
    return jpeg.substr(0, 2) + comment + jpeg.substr(2);
}

// The rate in the device file wins over what the program asked for.
unsigned rateOf(const Camera& camera, const Config& config) {
    return config.rate > 0 ? config.rate : camera.askedRate;
}

// Fills queued buffers with the frames due by now; frames for which no buffer waits are
// lost, as with a real camera whose reader is slow.
void makeFrames(Camera& camera, const Config& config) {
    // A stalled camera leaves framesDue alone. When the fault is lifted, the frames of the whole
    // pause fall due at once and the loop below skips nearly all of them.
    if (!camera.streaming || config.fault == "stall") return;
    const double elapsedS = std::chrono::duration<double>(Clock::now() - camera.started).count();
    // Counted from the start of the stream and not from the last call, so late calls do not slow
    // the camera down: 0.5 s at 30 a second is 15 frames, however often this ran.
    const uint64_t due = uint64_t(elapsedS * rateOf(camera, config));
    while (camera.framesDue < due) {
        ++camera.framesDue;
        ++camera.sequence;
        // After a long gap only the last two due frames can be filled. With none made and 10 due,
        // frames 1 to 8 are skipped and 9 and 10 get buffers. The sequence still counts the
        // skipped ones, so the reader can see the loss.
        if (camera.framesDue + 1 < due || camera.fillOrder.empty()) continue;
        Buffer& buffer = camera.buffers[camera.fillOrder.front()];
        camera.fillOrder.erase(camera.fillOrder.begin());
        std::string jpeg = frameBytes(config, camera.sequence);
        buffer.queued = false;
        buffer.done = true;
        buffer.sequence = camera.sequence;
        buffer.flags = 0;
        if (config.fault == "oversize" || jpeg.size() > buffer.length) {
            // UVC keeps what fits and marks the buffer as bad.
            jpeg.resize(buffer.length);
            buffer.flags = V4L2_BUF_FLAG_ERROR;
        }
        memcpy(buffer.memory, jpeg.data(), jpeg.size());
        buffer.bytesused = uint32_t(jpeg.size());
    }
}

bool frameReady(const Camera& camera) {
    for (const Buffer& buffer : camera.buffers) {
        if (buffer.done) return true;
    }
    return false;
}

// Writes the buffer's present state into the caller's struct, so it has to run before a change
// that the caller should not see yet.
void fillBuffer(const Camera& camera, size_t index, v4l2_buffer* out) {
    const Buffer& buffer = camera.buffers[index];
    out->index = uint32_t(index);
    out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out->memory = V4L2_MEMORY_MMAP;
    out->length = uint32_t(buffer.length);
    // Not a position in a file but a token: mapStandIn divides it by the same 0x100000 to get the
    // index back, so buffer 3 is 0x300000. The step is a multiple of the page size, which mmap
    // demands of an offset.
    out->m.offset = uint32_t(index * 0x100000);
    out->bytesused = buffer.done ? buffer.bytesused : 0;
    out->flags = (buffer.queued ? V4L2_BUF_FLAG_QUEUED : 0) |
                 (buffer.done ? V4L2_BUF_FLAG_DONE : 0) | V4L2_BUF_FLAG_MAPPED |
                 (buffer.done ? buffer.flags : 0);
    out->sequence = buffer.sequence;
    out->field = V4L2_FIELD_NONE;
}

int fail(int error) {
    errno = error;
    return -1;
}

// The last byte of the field is not written, so the field must be zeroed before the call for the
// text to end there.
void copyText(__u8* field, size_t size, const char* text) {
    strncpy(reinterpret_cast<char*>(field), text, size - 1);
}

// Runs with the lock held by the ioctl wrapper. Once the device file is gone every request fails,
// STREAMOFF and REQBUFS included, so the buffers of an unplugged camera are released by close.
int answer(Camera& camera, unsigned long request, void* argument) {
    Config config = readConfig(camera.path);
    if (!config.present) return fail(ENODEV);
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* capability = static_cast<v4l2_capability*>(argument);
            memset(capability, 0, sizeof *capability);
            copyText(capability->driver, sizeof capability->driver, "uvcvideo");
            copyText(capability->card, sizeof capability->card, "Stand-in USB camera");
            copyText(capability->bus_info, sizeof capability->bus_info, "usb-standin-1");
            capability->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            // V4L2_CAP_DEVICE_CAPS tells the program that the device_caps field is filled in.
            capability->capabilities = capability->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* description = static_cast<v4l2_fmtdesc*>(argument);
            if (description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
                description->index >= config.formats.size()) {
                // EINVAL for an index past the end is how a V4L2 program learns that a list is
                // finished; the size and interval lists end the same way.
                return fail(EINVAL);
            }
            description->pixelformat = config.formats[description->index];
            description->flags =
                description->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* size = static_cast<v4l2_frmsizeenum*>(argument);
            if (size->index >= sizeof sizes / sizeof sizes[0]) return fail(EINVAL);
            size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size->discrete.width = sizes[size->index].width;
            size->discrete.height = sizes[size->index].height;
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            // The same rates are given for any size and format, as the ones in the request are not
            // looked at.
            auto* interval = static_cast<v4l2_frmivalenum*>(argument);
            if (interval->index >= sizeof rates / sizeof rates[0]) return fail(EINVAL);
            interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            interval->discrete.numerator = 1;
            interval->discrete.denominator = rates[interval->index];
            return 0;
        }
        case VIDIOC_S_FMT:
        case VIDIOC_G_FMT: {
            auto* format = static_cast<v4l2_format*>(argument);
            if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
            if (request == VIDIOC_S_FMT) {
                // The default buffer length follows from the format, so the format is fixed while
                // buffers exist. A program changes it by stopping the stream and requesting 0
                // buffers first.
                if (camera.streaming || !camera.buffers.empty()) return fail(EBUSY);
                // The nearest size it offers; a format it lacks gives its first.
                const Size* best = &sizes[0];
                for (const Size& size : sizes) {
                    // Adds the differences in width and height. For 800x600 that is 280 to
                    // 640x480, 840 to 320x240 and 600 to 1280x720, so 640x480 is chosen.
                    auto distance = [&](const Size& s) {
                        return std::abs(int(s.width) - int(format->fmt.pix.width)) +
                               std::abs(int(s.height) - int(format->fmt.pix.height));
                    };
                    if (distance(size) < distance(*best)) best = &size;
                }
                camera.width = best->width;
                camera.height = best->height;
                bool offered = std::find(config.formats.begin(), config.formats.end(),
                                         format->fmt.pix.pixelformat) != config.formats.end();
                camera.pixelformat = offered ? format->fmt.pix.pixelformat : config.formats[0];
            }
            format->fmt.pix.width = camera.width;
            format->fmt.pix.height = camera.height;
            format->fmt.pix.pixelformat = camera.pixelformat;
            format->fmt.pix.field = V4L2_FIELD_NONE;
            // For 640x480 this is 614400 bytes. A buffer line in the device file changes the
            // length of the buffers but not this figure.
            format->fmt.pix.sizeimage = camera.width * camera.height * 2;
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto* parameters = static_cast<v4l2_streamparm*>(argument);
            if (request == VIDIOC_S_PARM) {
                const v4l2_fract& asked = parameters->parm.capture.timeperframe;
                // An interval of 1/15 s gives 15. One of 1/60 is held to 30, and one of 2/1
                // divides to 0 and is raised to 1. A numerator of 0 leaves the choice to the
                // camera, which takes its fastest.
                unsigned rate =
                    asked.numerator == 0 ? maxRate : asked.denominator / asked.numerator;
                camera.askedRate = std::max(1u, std::min(maxRate, rate));
            }
            // Clears the interval that was asked for, so it has to come after the rate is taken
            // from it.
            memset(&parameters->parm, 0, sizeof parameters->parm);
            parameters->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            parameters->parm.capture.timeperframe.numerator = 1;
            // Reports the rate really given: with rate=10 in the file, a program that asked for 30
            // reads back 1/10.
            parameters->parm.capture.timeperframe.denominator = rateOf(camera, config);
            return 0;
        }
        case VIDIOC_REQBUFS: {
            // Hides the ioctl number of the same name for the rest of this case.
            auto* request = static_cast<v4l2_requestbuffers*>(argument);
            if (request->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
            if (camera.streaming) return fail(EBUSY);
            // Old buffers go first, so a count of 0 just frees them. The program's own mappings
            // are separate ones and stay valid until it unmaps them.
            for (Buffer& buffer : camera.buffers) {
                if (buffer.memory != nullptr) munmap(buffer.memory, buffer.length);
            }
            camera.buffers.clear();
            camera.fillOrder.clear();
            // Written back to the caller, who must use this count and not the one it asked for.
            request->count = std::min(request->count, 32u);
            const size_t length =
                config.buffer > 0 ? config.buffer : camera.width * camera.height * 2;
            for (unsigned i = 0; i < request->count; ++i) {
                Buffer buffer;
                buffer.length = length;
                // This call goes through the wrapper below. Its descriptor of -1 keeps it away
                // from mapStandIn, which would wait for the lock this thread already holds. The
                // mapping has to be shared for the second mapping made there to show the same
                // pages.
                buffer.memory = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
                camera.buffers.push_back(buffer);
            }
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(argument);
            if (buffer->index >= camera.buffers.size()) return fail(EINVAL);
            if (request == VIDIOC_QBUF) {
                Buffer& queued = camera.buffers[buffer->index];
                // A buffer can be queued only while the reader owns it; a filled one has to be
                // taken with DQBUF first. Otherwise its index could stand in fillOrder twice.
                if (queued.queued || queued.done) return fail(EINVAL);
                queued.queued = true;
                // Allowed before STREAMON too, which keeps this order, so a program can queue all
                // its buffers and then start.
                camera.fillOrder.push_back(buffer->index);
            }
            fillBuffer(camera, buffer->index, buffer);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(argument);
            if (!camera.streaming) return fail(EINVAL);
            makeFrames(camera, config);
            // The number of buffers stands for "none found yet". The search goes by sequence and
            // not by index, so the oldest filled frame is delivered first.
            size_t best = camera.buffers.size();
            for (size_t i = 0; i < camera.buffers.size(); ++i) {
                if (camera.buffers[i].done &&
                    (best == camera.buffers.size() ||
                     camera.buffers[i].sequence < camera.buffers[best].sequence)) {
                    best = i;
                }
            }
            if (best == camera.buffers.size()) return fail(EAGAIN);
            fillBuffer(camera, best, buffer);
            // Cleared after fillBuffer, which reports the size and the error flag only for a
            // buffer that is done.
            camera.buffers[best].done = false;
            return 0;
        }
        case VIDIOC_STREAMON:
            if (camera.buffers.empty()) return fail(EINVAL);
            camera.streaming = true;
            // The clock and the count are reset together, since the frames due are worked out from
            // both.
            camera.started = Clock::now();
            camera.framesDue = 0;
            return 0;
        case VIDIOC_STREAMOFF:
            camera.streaming = false;
            // Every buffer goes back to the reader, filled or not, and has to be queued again
            // before the next start. The memory stays.
            camera.fillOrder.clear();
            for (Buffer& buffer : camera.buffers) buffer.queued = buffer.done = false;
            return 0;
        default:
            return fail(ENOTTY);
    }
}

// How many of fds are ready now, a stand-in's revents set; which of them are stand-ins, and
// how long until the next frame is due (ms).
int readyStandIns(pollfd* fds, nfds_t count, std::vector<bool>& standIn, int& nextFrameMs) {
    int ready = 0;
    standIn.assign(count, false);
    nextFrameMs = 50;  // a change of the file is seen this soon
    std::lock_guard<std::mutex> hold(lock);
    for (nfds_t i = 0; i < count; ++i) {
        auto found = cameras.find(fds[i].fd);
        if (found == cameras.end()) continue;
        standIn[i] = true;
        Camera& camera = found->second;
        Config config = readConfig(camera.path);
        fds[i].revents = 0;
        if (!config.present) {
            // Set whether or not the caller asked for them, as poll does with these two flags.
            fds[i].revents = POLLERR | POLLHUP;
        } else {
            makeFrames(camera, config);
            if (frameReady(camera)) fds[i].revents = fds[i].events & (POLLIN | POLLRDNORM);
            if (camera.streaming && config.fault != "stall") {
                // The moment the next frame falls due, counted from the start: with 4 made at 30 a
                // second it is 5 * 1000000 / 30 = 166666 us.
                auto due = camera.started +
                           std::chrono::microseconds((camera.framesDue + 1) * 1000000 /
                                                     std::max(1u, rateOf(camera, config)));
                auto untilMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now())
                        .count() +
                    1;
                // Keeps the soonest frame of all the cameras in the call, and at least 1 ms so
                // that an overdue frame does not make the caller spin.
                nextFrameMs =
                    int(std::max<long long>(1, std::min<long long>(nextFrameMs, untilMs)));
            }
        }
        if (fds[i].revents != 0) ++ready;
    }
    return ready;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    if (isStandIn(path)) return openStandIn(path);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

// The name called by code built for 64-bit file offsets. All the names by which a device may be
// opened have to be covered, or the program would get a plain file instead of a camera.
int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    if (isStandIn(path)) return openStandIn(path);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

// What the C library's fortified headers call for an open without a mode.
int __open_2(const char* path, int flags) {
    if (isStandIn(path)) return openStandIn(path);
    static auto real = next<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (isStandIn(path)) return openStandIn(path);
    static auto real = next<int (*)(const char*, int)>("__open64_2");
    return real(path, flags);
}

int close(int fd) {
    {
        // The entry is erased before the number is released. In the other order another thread
        // could be given the same number for its own file, and that file would be treated as a
        // camera.
        std::lock_guard<std::mutex> hold(lock);
        auto found = cameras.find(fd);
        if (found != cameras.end()) {
            for (Buffer& buffer : found->second.buffers) {
                if (buffer.memory != nullptr) munmap(buffer.memory, buffer.length);
            }
            cameras.erase(found);
        }
    }
    static auto real = next<int (*)(int)>("close");
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    // Read as a pointer whatever the request is, and passed on unchanged when the descriptor is
    // not a camera.
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = cameras.find(fd);
        if (found != cameras.end()) return answer(found->second, request, argument);
    }
    static auto real = next<int (*)(int, unsigned long, void*)>("ioctl");
    return real(fd, request, argument);
}

// A buffer is mapped at the offset QUERYBUF gave: the stand-in's own memory for it.
static void* mapStandIn(int fd, off_t offset, bool& handled) {
    std::lock_guard<std::mutex> hold(lock);
    auto found = cameras.find(fd);
    // Tells the caller whether the descriptor is a camera's, since MAP_FAILED is returned both for
    // a foreign descriptor and for a bad offset.
    handled = found != cameras.end();
    if (!handled) return MAP_FAILED;
    size_t index = size_t(offset) / 0x100000;
    if (index >= found->second.buffers.size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // A second mapping of the same pages, so that the capture's munmap leaves ours.
    Buffer& buffer = found->second.buffers[index];
    // An old size of 0 makes mremap add a mapping instead of moving the old one, which works for
    // shared memory. The length is the buffer's own, whatever length the caller asked for.
    return mremap(buffer.memory, 0, buffer.length, MREMAP_MAYMOVE);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    bool handled = false;
    // Anonymous mappings have no descriptor and skip the lookup, and with it the lock, which
    // answer holds while it maps its buffers.
    void* mapped = fd >= 0 ? mapStandIn(fd, offset, handled) : MAP_FAILED;
    if (handled) return mapped;
    static auto real = next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    return real(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
    bool handled = false;
    void* mapped = fd >= 0 ? mapStandIn(fd, off_t(offset), handled) : MAP_FAILED;
    if (handled) return mapped;
    static auto real = next<void* (*)(void*, size_t, int, int, int, off64_t)>("mmap64");
    return real(address, length, protection, flags, fd, offset);
}

int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    static auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    std::vector<bool> standIn;
    int nextFrameMs = 0;
    int ready = readyStandIns(fds, count, standIn, nextFrameMs);
    // Without a camera among the descriptors the call goes on untouched, timeout included.
    if (std::find(standIn.begin(), standIn.end(), true) == standIn.end()) {
        return real(fds, count, timeoutMs);
    }
    // With a negative timeout this is not a real deadline, so it is consulted only after checking
    // that the timeout is 0 or more.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<pollfd> others(fds, fds + count);
    for (nfds_t i = 0; i < count; ++i) {
        // The kernel skips negative descriptors. The eventfd behind a camera must not be polled
        // for real, since its own state says nothing about frames.
        if (standIn[i]) others[i].fd = -1;
    }
    while (true) {
        // Frames are due in time, not on a descriptor.
        int slice = ready > 0 ? 0 : nextFrameMs;
        if (timeoutMs >= 0 && ready == 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Waits until the next frame or the caller's deadline, whichever is sooner. When a
            // camera is ready already, the slice stays 0 and the call below just collects the
            // state of the others.
            slice = int(std::max<long long>(0, std::min<long long>(slice, left.count())));
        }
        // The lock is not held during this wait, so other threads can go on using or closing their
        // cameras.
        int realReady = real(others.data(), count, slice);
        if (realReady < 0) return realReady;
        for (nfds_t i = 0; i < count; ++i) {
            if (others[i].fd >= 0) fds[i].revents = others[i].revents;
        }
        // Cameras are looked at again after the wait, as frames may have fallen due meanwhile. The
        // two counts cannot overlap, because the cameras were masked out of the real call.
        ready = readyStandIns(fds, count, standIn, nextFrameMs) + realReady;
        if (ready > 0 || (timeoutMs >= 0 && Clock::now() >= deadline)) return ready;
    }
}

// The fortified form of poll. The size of the array, its last argument, is not used.
int __poll_chk(pollfd* fds, nfds_t count, int timeoutMs, size_t) {
    return poll(fds, count, timeoutMs);
}

}  // extern "C"
