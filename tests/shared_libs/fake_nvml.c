/* A stand-in for libnvidia-ml.so.1 used by the tests.
 *
 * FAKE_NVML_MODE (read at every call) picks the behaviour:
 *   none       nvmlInit succeeds, no GPU
 *   one        nvmlInit succeeds, one GPU (also the default)
 *   fail       nvmlInit fails with NVML_ERROR_DRIVER_NOT_LOADED (9)
 *   countfail  nvmlInit succeeds, nvmlDeviceGetCount fails with NVML_ERROR_UNKNOWN (999)
 * The fake_nvml_* functions let a test see how often each call was made.
 */
#include <stdlib.h>
#include <string.h>

static int init_calls;
static int count_calls;
static int shutdown_calls;

static const char* mode(void) {
    const char* m = getenv("FAKE_NVML_MODE");
    return m ? m : "one";
}

int nvmlInit(void) {
    ++init_calls;
    if (strcmp(mode(), "fail") == 0) return 9;
    return 0;
}

int nvmlDeviceGetCount(unsigned int* count) {
    ++count_calls;
    if (!count) return 2;
    if (strcmp(mode(), "countfail") == 0) return 999;
    *count = strcmp(mode(), "none") == 0 ? 0u : 1u;
    return 0;
}

int nvmlShutdown(void) {
    ++shutdown_calls;
    return 0;
}

int fake_nvml_init_calls(void) { return init_calls; }
int fake_nvml_count_calls(void) { return count_calls; }
int fake_nvml_shutdown_calls(void) { return shutdown_calls; }
void fake_nvml_reset(void) { init_calls = count_calls = shutdown_calls = 0; }
