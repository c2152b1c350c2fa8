// The board's flight recorder: with K47C1_TRACE=FILE in the environment, every libmraa call
// the controller makes, and its halt, goes into FILE as the simulated board writes it, at
// the time of the board's monotonic clock. The program is linked with the linker's --wrap
// for each of these functions (board/recorder.wrap), so that the controller's calls come
// here first and the controller's sources stay as they are. Without K47C1_TRACE each call
// goes straight through.
#include "board_recorder.h"

#include <mraa/aio.h>
#include <mraa/gpio.h>
#include <mraa/pwm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace_file.h"

extern "C" {
mraa_pwm_context __real_mraa_pwm_init(int pin);
mraa_result_t __real_mraa_pwm_enable(mraa_pwm_context dev, int enable);
mraa_result_t __real_mraa_pwm_period_ms(mraa_pwm_context dev, int ms);
mraa_result_t __real_mraa_pwm_pulsewidth_us(mraa_pwm_context dev, int us);
mraa_gpio_context __real_mraa_gpio_init(int pin);
mraa_result_t __real_mraa_gpio_dir(mraa_gpio_context dev, mraa_gpio_dir_t dir);
mraa_result_t __real_mraa_gpio_write(mraa_gpio_context dev, int value);
mraa_aio_context __real_mraa_aio_init(unsigned int pin);
int __real_mraa_aio_read(mraa_aio_context dev);
// haltBoard is a C++ function of the seam: its wrapped names are the mangled one's.
void __real__Z9haltBoardv();
}

namespace {

constexpr int64_t defaultMaxBytes = 8 * 1024 * 1024;

struct Recorder {
    bool configured = false;
    bool on = false;
    TraceFile trace;
    // The pins of the handles opened so far: the controller opens a handful, once.
    struct Handle {
        const void* context;
        int pin;
    };
    Handle handles[32];
    int handleCount = 0;
};

Recorder recorder;

int64_t parseMaxBytes(const char* text) {
    if (text == nullptr || *text == '\0') return defaultMaxBytes;
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1) {
        fprintf(stderr, "k47c1: K47C1_TRACE_MAX='%s' is not a number of bytes; %lld used\n", text,
                static_cast<long long>(defaultMaxBytes));
        return defaultMaxBytes;
    }
    return value;
}

bool recording() {
    if (!recorder.configured) {
        recorder.configured = true;
        const char* path = getenv("K47C1_TRACE");
        if (path != nullptr && *path != '\0') {
            recorder.on = true;
            recorder.trace.label = "k47c1";
            std::string error;
            // The controller runs all the same; the writes try again later.
            if (!openTraceFile(recorder.trace, path, parseMaxBytes(getenv("K47C1_TRACE_MAX")),
                               TraceStart::continued, recorderNowUs(), error)) {
                fprintf(stderr,
                        "k47c1: cannot open the trace %s: %s; its lines are lost until it can\n",
                        path, error.c_str());
            }
        }
    }
    return recorder.on;
}

void remember(const void* context, int pin) {
    if (context == nullptr || recorder.handleCount == 32) return;
    recorder.handles[recorder.handleCount++] = {context, pin};
}

// The trace's pin field: the handle's pin, or "-" for one that did not open.
void pinText(const void* context, char (&text)[16]) {
    snprintf(text, sizeof text, "-");
    for (int i = 0; i < recorder.handleCount; ++i) {
        if (recorder.handles[i].context == context) {
            snprintf(text, sizeof text, "%d", recorder.handles[i].pin);
        }
    }
}

void recordOpen(int64_t timeUs, const char* function, int pin, const void* context) {
    remember(context, pin);
    char call[128];
    snprintf(call, sizeof call, "%s %d%s", function, pin, context == nullptr ? " failed" : "");
    writeTraceLine(recorder.trace, timeUs, call);
}

void recordCall(int64_t timeUs, const char* function, const void* context, int value) {
    char pin[16];
    pinText(context, pin);
    char call[128];
    snprintf(call, sizeof call, "%s %s %d", function, pin, value);
    writeTraceLine(recorder.trace, timeUs, call);
}

// The time of a call is taken as it starts, as the simulated board's trace has it.
template <typename Result, typename Call>
Result recorded(const char* function, const void* context, int value, Call call) {
    if (!recording()) return call();
    int64_t timeUs = recorderNowUs();
    Result result = call();
    recordCall(timeUs, function, context, value);
    return result;
}

template <typename Context, typename Open>
Context recordedOpen(const char* function, int pin, Open open) {
    if (!recording()) return open();
    int64_t timeUs = recorderNowUs();
    Context context = open();
    recordOpen(timeUs, function, pin, context);
    return context;
}

}  // namespace

extern "C" {

mraa_pwm_context __wrap_mraa_pwm_init(int pin) {
    return recordedOpen<mraa_pwm_context>("mraa_pwm_init", pin,
                                          [pin] { return __real_mraa_pwm_init(pin); });
}

mraa_result_t __wrap_mraa_pwm_enable(mraa_pwm_context dev, int enable) {
    return recorded<mraa_result_t>("mraa_pwm_enable", dev, enable,
                                   [=] { return __real_mraa_pwm_enable(dev, enable); });
}

mraa_result_t __wrap_mraa_pwm_period_ms(mraa_pwm_context dev, int ms) {
    return recorded<mraa_result_t>("mraa_pwm_period_ms", dev, ms,
                                   [=] { return __real_mraa_pwm_period_ms(dev, ms); });
}

mraa_result_t __wrap_mraa_pwm_pulsewidth_us(mraa_pwm_context dev, int us) {
    return recorded<mraa_result_t>("mraa_pwm_pulsewidth_us", dev, us,
                                   [=] { return __real_mraa_pwm_pulsewidth_us(dev, us); });
}

mraa_gpio_context __wrap_mraa_gpio_init(int pin) {
    return recordedOpen<mraa_gpio_context>("mraa_gpio_init", pin,
                                           [pin] { return __real_mraa_gpio_init(pin); });
}

mraa_result_t __wrap_mraa_gpio_dir(mraa_gpio_context dev, mraa_gpio_dir_t dir) {
    return recorded<mraa_result_t>("mraa_gpio_dir", dev, int(dir),
                                   [=] { return __real_mraa_gpio_dir(dev, dir); });
}

mraa_result_t __wrap_mraa_gpio_write(mraa_gpio_context dev, int value) {
    return recorded<mraa_result_t>("mraa_gpio_write", dev, value,
                                   [=] { return __real_mraa_gpio_write(dev, value); });
}

mraa_aio_context __wrap_mraa_aio_init(unsigned int pin) {
    return recordedOpen<mraa_aio_context>("mraa_aio_init", int(pin),
                                          [pin] { return __real_mraa_aio_init(pin); });
}

// The reading is known only after the call.
int __wrap_mraa_aio_read(mraa_aio_context dev) {
    if (!recording()) return __real_mraa_aio_read(dev);
    int64_t timeUs = recorderNowUs();
    int reading = __real_mraa_aio_read(dev);
    recordCall(timeUs, "mraa_aio_read", dev, reading);
    return reading;
}

}  // extern "C"

extern "C" void __wrap__Z9haltBoardv() {
    if (recording()) writeTraceLine(recorder.trace, recorderNowUs(), "init 0");
    __real__Z9haltBoardv();
}
