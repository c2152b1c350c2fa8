#include "camera_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "program_harness.h"

StandInCamera::StandInCamera(const std::string& dir, unsigned width, unsigned height, bool noise)
    : dir_(dir), frame_(dir + "/../standin-frame.jpg") {
    std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    // The fixed seed gives the same noise picture on every run.
    std::mt19937 random(47);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            if (noise) {
                for (int c = 0; c < 3; ++c) ppm += char(random() & 0xff);
            } else {
                // Red and green rise across and down the picture, up to 254 at x = 639 of 640, and
                // blue switches between 0 and 200 in squares of 40 pixels: pixel (40, 0) gives (1
                // + 0) % 2 = 1, so 200.
                ppm += char(x * 255 / width);
                ppm += char(y * 255 / height);
                ppm += char(((x / 40 + y / 40) % 2) * 200);
            }
        }
    }
    writeFile(dir + "/../standin-frame.ppm", ppm);
    std::string command = "cjpeg -quality 90 '" + dir + "/../standin-frame.ppm' > '" + frame_ + "'";
    EXPECT_EQ(system(command.c_str()), 0) << "cjpeg is missing (scripts/test.sh installs it)";
}

void StandInCamera::plug(const std::string& name, const std::string& extra) const {
    // Whole or not at all, as a device appears.
    writeFile(dir_ + "/.plugging", "frame=" + frame_ + "\n" + extra);
    EXPECT_EQ(rename((dir_ + "/.plugging").c_str(), device(name).c_str()), 0);
}

void StandInCamera::unplug(const std::string& name) const {
    EXPECT_EQ(unlink(device(name).c_str()), 0);
}

std::map<std::string, std::string> StandInCamera::env() const {
    const char* asan = getenv("ASAN_OPTIONS");
    // A sanitized remote would refuse a library loaded before its runtime.
    return {{"LD_PRELOAD", K47C1_CAMERA_STANDIN_PATH},
            {"K47C1_CAMERA_STANDIN", dir_},
            {"ASAN_OPTIONS", std::string("verify_asan_link_order=0") +
                                 (asan != nullptr ? ":" : "") + (asan != nullptr ? asan : "")}};
}

long standInFrameNumber(const std::string& jpeg) {
    // The comment segment right after the start of the image.
    if (jpeg.size() < 6 || jpeg.compare(0, 4, "\xff\xd8\xff\xfe") != 0) return -1;
    // The segment's length is big-endian and counts its own two bytes: for "frame 12" it is 10, so
    // 8 characters are taken from offset 6.
    size_t length = (size_t((unsigned char)jpeg[4]) << 8) | (unsigned char)jpeg[5];
    std::string text = jpeg.substr(6, length - 2);
    if (text.compare(0, 6, "frame ") != 0) return -1;
    return atol(text.c_str() + 6);
}

// Looks at the start and end markers only; what lies between is not decoded.
bool isWholeJpeg(const std::string& jpeg) {
    return jpeg.size() > 4 && jpeg.compare(0, 2, "\xff\xd8") == 0 &&
           jpeg.compare(jpeg.size() - 2, 2, "\xff\xd9") == 0;
}

CameraViewer::CameraViewer(int port, const std::string& headers, int receiveBytes) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, since the window scaling that depends on this size is agreed in the
    // handshake.
    if (receiveBytes > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Each header passed in must bring its own line end, because the one added here is the blank
    // line that ends the request.
    std::string request = "GET /api/camera HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n" + headers + "\r\n";
    EXPECT_EQ(send(fd_, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
}

CameraViewer::~CameraViewer() {
    if (fd_ >= 0) close(fd_);
}

// Makes at most one receive. False means the deadline passed or the connection ended, and only
// ended_ tells the two apart.
bool CameraViewer::fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait = {fd_, POLLIN, 0};
    if (poll(&wait, 1, int(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t count = recv(fd_, chunk, sizeof chunk, 0);
    if (count <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, size_t(count));
    return true;
}

bool CameraViewer::readHead(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return false;
    }
    // The last header keeps its line end; the blank line after it is dropped, so the buffer now
    // starts with the body.
    head_ = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    // In "HTTP/1.1 200" the code starts at offset 9.
    status_ = head_.size() > 12 ? atoi(head_.c_str() + 9) : 0;
    return true;
}

// Returns when the server closes or the time is up, so an answer on a connection kept open costs
// the whole timeout.
std::string CameraViewer::readBody(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return buffer_;
}

// Nothing is removed from the buffer until the whole part is there, so a call that timed out can
// be repeated for the same part.
bool CameraViewer::readPart(CameraPart& part, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return false;
    }
    std::string partHead = buffer_.substr(0, end + 2);
    EXPECT_EQ(partHead.compare(0, 13, "--k47c1-frame"), 0) << partHead;
    // The value starts after the line end, the name and ": ", hence size + 4. A missing field
    // gives an empty string, which the number conversions turn into 0.
    auto field = [&](const std::string& name) {
        size_t at = partHead.find("\r\n" + name + ": ");
        return at == std::string::npos
                   ? std::string()
                   : partHead.substr(at + name.size() + 4,
                                     partHead.find("\r\n", at + 2) - (at + name.size() + 4));
    };
    EXPECT_EQ(field("Content-Type"), "image/jpeg");
    size_t length = size_t(atol(field("Content-Length").c_str()));
    while (buffer_.size() < end + 4 + length + 2) {
        if (!fill(deadline)) return false;
    }
    part.number = uint64_t(atoll(field("X-Frame-Number").c_str()));
    part.ageUs = atol(field("X-Frame-Age-Us").c_str());
    part.jpeg = buffer_.substr(end + 4, length);
    EXPECT_EQ(buffer_.compare(end + 4 + length, 2, "\r\n"), 0);
    // Takes the line end after the picture too, so that the next part begins exactly at its
    // boundary, as the check above expects.
    buffer_.erase(0, end + 4 + length + 2);
    return true;
}

// Throws away whatever arrives while it waits, so no part can be read reliably afterwards. A
// connection reset counts as closed as well.
bool CameraViewer::closedByServer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
        buffer_.clear();
        fill(deadline);
    }
    return ended_;
}
