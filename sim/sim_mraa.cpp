// libmraa's functions as the controller calls them, on the simulated board: each one
// records itself in the trace and takes the configured call time.
#include <mraa/aio.h>
#include <mraa/gpio.h>
#include <mraa/pwm.h>

#include <cstdio>
#include <deque>

#include "sim_state.h"

struct _pwm {
    int pin;
};
struct _gpio {
    int pin;
};
struct _aio {
    int pin;
};

namespace {

// Handles are never closed, so they live as long as the process.
std::deque<_pwm> pwmHandles;
std::deque<_gpio> gpioHandles;
std::deque<_aio> aioHandles;

// The trace's pin field: the handle's pin, or "-" for a handle that failed to open.
struct PinText {
    char text[16];
};
template <typename Handle>
PinText pinText(const Handle* handle) {
    PinText pin{};
    if (handle == nullptr) {
        snprintf(pin.text, sizeof pin.text, "-");
    } else {
        snprintf(pin.text, sizeof pin.text, "%d", handle->pin);
    }
    return pin;
}

template <typename Handle>
Handle* openHandle(std::deque<Handle>& handles, const char* function, int pin) {
    simEnsureConfigured();
    Handle* handle = nullptr;
    if (simPinFails(pin)) {
        simRecord("%s %d failed", function, pin);
    } else {
        simRecord("%s %d", function, pin);
        handle = &handles.emplace_back(Handle{pin});
    }
    simSpendCallTime();
    return handle;
}

template <typename Handle>
mraa_result_t recordCall(const Handle* handle, const char* function, int value) {
    simEnsureConfigured();
    simRecord("%s %s %d", function, pinText(handle).text, value);
    simSpendCallTime();
    return handle == nullptr ? MRAA_ERROR_INVALID_HANDLE : MRAA_SUCCESS;
}

}  // namespace

mraa_pwm_context mraa_pwm_init(int pin) {
    return openHandle(pwmHandles, "mraa_pwm_init", pin);
}

mraa_result_t mraa_pwm_enable(mraa_pwm_context dev, int enable) {
    return recordCall(dev, "mraa_pwm_enable", enable);
}

mraa_result_t mraa_pwm_period_ms(mraa_pwm_context dev, int ms) {
    return recordCall(dev, "mraa_pwm_period_ms", ms);
}

mraa_result_t mraa_pwm_pulsewidth_us(mraa_pwm_context dev, int us) {
    return recordCall(dev, "mraa_pwm_pulsewidth_us", us);
}

mraa_gpio_context mraa_gpio_init(int pin) {
    return openHandle(gpioHandles, "mraa_gpio_init", pin);
}

mraa_result_t mraa_gpio_dir(mraa_gpio_context dev, mraa_gpio_dir_t dir) {
    return recordCall(dev, "mraa_gpio_dir", int(dir));
}

mraa_result_t mraa_gpio_write(mraa_gpio_context dev, int value) {
    return recordCall(dev, "mraa_gpio_write", value);
}

mraa_aio_context mraa_aio_init(unsigned int pin) {
    return openHandle(aioHandles, "mraa_aio_init", int(pin));
}

int mraa_aio_read(mraa_aio_context dev) {
    simEnsureConfigured();
    // The library's failure value for a handle that did not open.
    int reading = dev == nullptr ? -1 : simBatteryReading();
    simRecord("mraa_aio_read %s %d", pinText(dev).text, reading);
    simSpendCallTime();
    return reading;
}
