/* host.c - a tiny host of the installed library: includes only the public
 * header, links the library and calls a few exports that need no camera. */
#include <stdio.h>
#include <string.h>

#include "ircam.h"

/* The installed interface is the public header alone. */
#if defined(__has_include)
#  if __has_include("core/state.h") || __has_include("platform/platform.h")
#    error "the library's source tree is on the host's include path"
#  endif
#endif

static int failures = 0;

/* Prints the file the library was loaded from, as the loader mapped it
 * (Linux: /proc/self/maps), so that the caller can tell which copy ran. */
static void print_loaded_library(void) {
    char line[4096];
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return;
    while (fgets(line, sizeof line, maps) != NULL) {
        const char* path = strchr(line, '/');
        if (path != NULL && strstr(path, "libircam.so") != NULL) {
            printf("ircam_host: library %s", path);
            break;
        }
    }
    fclose(maps);
}

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "ircam_host: %s\n", what);
        ++failures;
    }
}

int main(void) {
    IrcamStreamStats stats;
    uint16_t grays[4] = {0, 100, 1000, 65535};
    float temperatures[4];
    CameraParams* params = GetCameraParameter();

    memset(&stats, 0xff, sizeof stats);
    check(GetStreamStatistics(&stats, (int32_t)sizeof stats) == (int32_t)sizeof stats,
          "GetStreamStatistics copies the whole struct");
    check(stats.datagramsReceived == 0 && stats.sessionOpen == 0, "no session has run: the counters are zero");
    check(GetStreamStatistics(NULL, 8) == -1, "GetStreamStatistics refuses a null pointer");
    check(params != NULL && params == GetCameraParameter(), "one process-wide parameter block");
    check(GetTemperatureMap(grays, temperatures, 4, 8000) == 4, "GetTemperatureMap converts four values");
    check(GetTemperatureMap(grays, NULL, 4, 8000) == -1, "GetTemperatureMap refuses a null output");
    check(SetJiaoYanType(511) == 255 && GetJiaoYanType() == 255, "SetJiaoYanType keeps the low 8 bits");
    check(ControlScaleLadder(1) == 2, "ControlScaleLadder answers its argument plus 1");
    if (failures) return 1;
    print_loaded_library();
#ifdef IRCAM_HOST_EXPECTED_VERSION
    printf("ircam_host: ok (package version %s)\n", IRCAM_HOST_EXPECTED_VERSION);
#else
    printf("ircam_host: ok\n");
#endif
    return 0;
}
