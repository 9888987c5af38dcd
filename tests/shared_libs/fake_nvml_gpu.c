/* A stand-in for libnvidia-ml.so.1 with GPUs, for the GPU collector's tests.
 *
 * By default: two devices. Device 0 is a consumer card whose fan query is
 * not supported; it runs process 4242 both as a compute and as a graphics
 * process, and process 77 (graphics) whose memory NVML cannot tell. The
 * handle of device 1 cannot be obtained (NVML_ERROR_GPU_IS_LOST). Devices 2
 * and up (see fake_nvml_set) answer every query.
 *
 * fake_nvml_set(name, value) changes the scenario; fake_nvml_reset() goes
 * back to the default and clears the call counters.
 */
#include <string.h>

typedef struct nvmlDevice_st* nvmlDevice_t;
typedef struct { unsigned int gpu, memory; } nvmlUtilization_t;
typedef struct { unsigned long long total, free, used; } nvmlMemory_t;
typedef struct { unsigned int pid; unsigned long long usedGpuMemory; unsigned int gpuInstanceId, computeInstanceId; } nvmlProcessInfo_t;

static struct {
    int count;
    int init_error;
    int count_error;
    int shutdown_error;
    int handle_error_index;
    int utilization_error;  /* on every device */
    int compute_error;      /* on every device */
} s;
static int init_calls, shutdown_calls;
static struct nvmlDevice_st { int index; } devices[8];

void fake_nvml_reset(void) {
    memset(&s, 0, sizeof s);
    s.count = 2;
    s.handle_error_index = 1;
    init_calls = shutdown_calls = 0;
}

__attribute__((constructor)) static void start(void) { fake_nvml_reset(); }

void fake_nvml_set(const char* name, int value) {
    if (!strcmp(name, "count")) s.count = value;
    else if (!strcmp(name, "init_error")) s.init_error = value;
    else if (!strcmp(name, "count_error")) s.count_error = value;
    else if (!strcmp(name, "shutdown_error")) s.shutdown_error = value;
    else if (!strcmp(name, "handle_error_index")) s.handle_error_index = value;
    else if (!strcmp(name, "utilization_error")) s.utilization_error = value;
    else if (!strcmp(name, "compute_error")) s.compute_error = value;
}
int fake_nvml_init_calls(void) { return init_calls; }
int fake_nvml_shutdown_calls(void) { return shutdown_calls; }

int nvmlInit_v2(void) {
    ++init_calls;
    return s.init_error;
}
int nvmlShutdown(void) {
    ++shutdown_calls;
    return s.shutdown_error;
}
int nvmlDeviceGetCount_v2(unsigned int* count) {
    if (s.count_error) return s.count_error;
    *count = (unsigned)s.count;
    return 0;
}
int nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    if ((int)index == s.handle_error_index) return 15;
    if (index >= (unsigned)s.count || index >= 8) return 2;
    devices[index].index = (int)index;
    *device = &devices[index];
    return 0;
}
int nvmlDeviceGetName(nvmlDevice_t d, char* name, unsigned int length) {
    const char* names[] = {"NVIDIA GeForce RTX 3060", "NVIDIA A100", "Tesla \xff T4"};
    const char* n = names[d->index % 3];
    if (strlen(n) + 1 > length) return 7;
    strcpy(name, n);
    return 0;
}
int nvmlDeviceGetTemperature(nvmlDevice_t d, int sensor, unsigned int* t) {
    if (sensor != 0) return 2;
    *t = 40u + (unsigned)d->index;
    return 0;
}
int nvmlDeviceGetFanSpeed(nvmlDevice_t d, unsigned int* speed) {
    if (d->index == 0) return 3;
    *speed = 30;
    return 0;
}
int nvmlDeviceGetPowerUsage(nvmlDevice_t d, unsigned int* mw) {
    *mw = 25000u + (unsigned)d->index;
    return 0;
}
int nvmlDeviceGetPowerManagementLimit(nvmlDevice_t d, unsigned int* mw) {
    (void)d;
    *mw = 170000;
    return 0;
}
int nvmlDeviceGetUtilizationRates(nvmlDevice_t d, nvmlUtilization_t* u) {
    (void)d;
    if (s.utilization_error) return s.utilization_error;
    u->gpu = 12;
    u->memory = 7;
    return 0;
}
int nvmlDeviceGetMemoryInfo(nvmlDevice_t d, nvmlMemory_t* m) {
    (void)d;
    m->total = 12884901888ULL;
    m->used = 1073741824ULL;
    m->free = m->total - m->used;
    return 0;
}
int nvmlDeviceGetClockInfo(nvmlDevice_t d, int type, unsigned int* mhz) {
    (void)d;
    if (type == 1) *mhz = 1777;
    else if (type == 2) *mhz = 7500;
    else return 2;
    return 0;
}

/* NVML's two-call protocol: a first call with too little room says how many. */
static int answer(const nvmlProcessInfo_t* list, unsigned int n, unsigned int* count, nvmlProcessInfo_t* infos) {
    if (*count < n) {
        *count = n;
        return 7;
    }
    *count = n;
    if (n) memcpy(infos, list, n * sizeof *list);
    return 0;
}
int nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t d, unsigned int* count, nvmlProcessInfo_t* infos) {
    static const nvmlProcessInfo_t list[] = {{4242, 536870912ULL, 0, 0}};
    if (s.compute_error) return s.compute_error;
    return answer(list, d->index == 0 ? 1u : 0u, count, infos);
}
int nvmlDeviceGetGraphicsRunningProcesses_v3(nvmlDevice_t d, unsigned int* count, nvmlProcessInfo_t* infos) {
    static const nvmlProcessInfo_t list[] = {{4242, 268435456ULL, 0, 0}, {77, ~0ULL, 0, 0}};
    return answer(list, d->index == 0 ? 2u : 0u, count, infos);
}
