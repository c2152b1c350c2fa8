// A stand-in for libmraa that does nothing, so that a benchmark of the board's recorder
// times the recorder alone.
#include <mraa/aio.h>
#include <mraa/gpio.h>
#include <mraa/pwm.h>

namespace {
char handle;
}  // namespace

mraa_pwm_context mraa_pwm_init(int) {
    return reinterpret_cast<mraa_pwm_context>(&handle);
}
mraa_result_t mraa_pwm_enable(mraa_pwm_context, int) {
    return MRAA_SUCCESS;
}
mraa_result_t mraa_pwm_period_ms(mraa_pwm_context, int) {
    return MRAA_SUCCESS;
}
mraa_result_t mraa_pwm_pulsewidth_us(mraa_pwm_context, int) {
    return MRAA_SUCCESS;
}
mraa_gpio_context mraa_gpio_init(int) {
    return reinterpret_cast<mraa_gpio_context>(&handle);
}
mraa_result_t mraa_gpio_dir(mraa_gpio_context, mraa_gpio_dir_t) {
    return MRAA_SUCCESS;
}
mraa_result_t mraa_gpio_write(mraa_gpio_context, int) {
    return MRAA_SUCCESS;
}
mraa_aio_context mraa_aio_init(unsigned int) {
    return reinterpret_cast<mraa_aio_context>(&handle);
}
int mraa_aio_read(mraa_aio_context) {
    return 700;
}
