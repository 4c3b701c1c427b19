/* The "newer build" of the update run: records that it was started. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 32);
    if (n <= 0) return 1;
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (!slash) return 1;
    strcpy(slash + 1, "standin-ran");
    FILE* f = fopen(path, "w");
    if (!f) return 1;
    fputs("new build 0.0.2\n", f);
    fclose(f);
    return 0;
}
