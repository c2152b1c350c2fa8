// The camera's figures for scripts/bench.sh, against the remote with the stand-in camera:
//   bench-camera frame W H FILE.ppm     writes a picture to make the stand-in's JPEG from
//   bench-camera view -p PORT -k TOKEN_FILE -P REMOTE_PID -v VIEWERS -s SECONDS -r RATE
// view opens VIEWERS streams at once, reads them for SECONDS and prints, as samples:
//   camera-vN-fps X          frames a second that each viewer got
//   camera-vN-latency US     each frame, from its dequeue to its last byte here
//   camera-vN-cpu US         the remote's CPU time per frame taken from the camera (RATE a
//                            second)
//   camera-vN-rss KB         the remote's resident size at the end, and its peak
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Viewer {
    int fd = -1;
    std::string in;
    bool headDone = false;
    Clock::time_point partHeadAt;  // when the current part's head came
    size_t frames = 0;
};

long statusKb(int pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field));
    }
    return -1;
}

double cpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    return (atof(fields.at(11).c_str()) + atof(fields.at(12).c_str())) / sysconf(_SC_CLK_TCK);
}

int openViewer(int port, const std::string& token) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    std::string request = "GET /api/camera HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token + "\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return -1;
    return fd;
}

// Takes what is whole of the stream; the latency of each frame is printed.
void takeParts(Viewer& viewer, const char* name, Clock::time_point now) {
    if (!viewer.headDone) {
        size_t end = viewer.in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        if (viewer.in.compare(0, 12, "HTTP/1.1 200") != 0) {
            fprintf(stderr, "bench-camera: %s\n", viewer.in.substr(0, end).c_str());
            exit(1);
        }
        viewer.in.erase(0, end + 4);
        viewer.headDone = true;
    }
    while (true) {
        size_t end = viewer.in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        if (viewer.partHeadAt == Clock::time_point()) viewer.partHeadAt = now;
        const std::string head = viewer.in.substr(0, end);
        auto field = [&](const char* key) {
            size_t at = head.find(key);
            return at == std::string::npos ? 0L : atol(head.c_str() + at + strlen(key));
        };
        size_t length = size_t(field("Content-Length: "));
        if (viewer.in.size() < end + 4 + length + 2) return;
        // From the dequeue to the start of its sending, then to its last byte here.
        const long latencyUs =
            field("X-Frame-Age-Us: ") +
            long(std::chrono::duration_cast<std::chrono::microseconds>(now - viewer.partHeadAt)
                     .count());
        printf("%s-latency %ld\n", name, latencyUs);
        viewer.in.erase(0, end + 4 + length + 2);
        viewer.partHeadAt = Clock::time_point();
        ++viewer.frames;
    }
}

int view(int port, const std::string& tokenFile, int pid, int viewers, int seconds, int rate) {
    std::ifstream tokenStream(tokenFile);
    std::string token;
    std::getline(tokenStream, token);
    const std::string name = "camera-v" + std::to_string(viewers);
    std::vector<Viewer> all(static_cast<size_t>(viewers));
    for (Viewer& viewer : all) {
        viewer.fd = openViewer(port, token);
        if (viewer.fd < 0) {
            perror("bench-camera: connect");
            return 1;
        }
    }
    // The first second is for the streams to settle.
    const Clock::time_point begin = Clock::now();
    const Clock::time_point measured = begin + std::chrono::seconds(1);
    const Clock::time_point end = measured + std::chrono::seconds(seconds);
    bool counting = false;
    double cpuStart = 0;
    std::vector<pollfd> waits(all.size());
    char chunk[1 << 16];
    while (Clock::now() < end) {
        if (!counting && Clock::now() >= measured) {
            counting = true;
            cpuStart = cpuSeconds(pid);
            for (Viewer& viewer : all) viewer.frames = 0;
        }
        for (size_t i = 0; i < all.size(); ++i) waits[i] = {all[i].fd, POLLIN, 0};
        if (poll(waits.data(), waits.size(), 100) < 0) return 1;
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < all.size(); ++i) {
            if (!(waits[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t count = recv(all[i].fd, chunk, sizeof chunk, 0);
            if (count <= 0) {
                fprintf(stderr, "bench-camera: a stream ended\n");
                return 1;
            }
            all[i].in.append(chunk, size_t(count));
            takeParts(all[i], counting ? name.c_str() : "settling", now);
        }
    }
    const double cpu = cpuSeconds(pid) - cpuStart;
    for (const Viewer& viewer : all) {
        printf("%s-fps %.2f\n", name.c_str(), double(viewer.frames) / seconds);
        close(viewer.fd);
    }
    printf("%s-cpu %.0f\n", name.c_str(), cpu * 1e6 / (double(rate) * seconds));
    printf("%s-rss %ld\n", name.c_str(), statusKb(pid, "VmRSS:"));
    printf("%s-hwm %ld\n", name.c_str(), statusKb(pid, "VmHWM:"));
    return 0;
}

// A picture with as much detail as a room seen through a webcam: a JPEG of it is about as
// large as such a camera's MJPEG frames (40 to 60 KB at 640x480).
int writeFrame(int width, int height, const char* path) {
    std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    std::mt19937 random(47);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int base = ((x / 16 + y / 16) % 2) * 120 + 40;
            for (int c = 0; c < 3; ++c) ppm += char(base + c * 20 + int(random() % 24));
        }
    }
    std::ofstream(path, std::ios::binary) << ppm;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 5 && strcmp(argv[1], "frame") == 0) {
        return writeFrame(atoi(argv[2]), atoi(argv[3]), argv[4]);
    }
    if (argc < 2 || strcmp(argv[1], "view") != 0) {
        fprintf(stderr,
                "usage: bench-camera frame W H FILE.ppm | view -p PORT -k TOKEN_FILE "
                "-P PID -v VIEWERS -s SECONDS -r RATE\n");
        return 2;
    }
    int port = 0, pid = 0, viewers = 1, seconds = 10, rate = 30;
    std::string tokenFile;
    for (int option; (option = getopt(argc - 1, argv + 1, "p:k:P:v:s:r:")) != -1;) {
        switch (option) {
            case 'p':
                port = atoi(optarg);
                break;
            case 'k':
                tokenFile = optarg;
                break;
            case 'P':
                pid = atoi(optarg);
                break;
            case 'v':
                viewers = atoi(optarg);
                break;
            case 's':
                seconds = atoi(optarg);
                break;
            case 'r':
                rate = atoi(optarg);
                break;
            default:
                return 2;
        }
    }
    return view(port, tokenFile, pid, viewers, seconds, rate);
}
