// needs: linux
/* An NVML stand-in that lacks nvmlDeviceGetCount and nvmlShutdown: loading it
 * must fail as if the library were absent. */
int nvmlInit(void) { return 0; }
