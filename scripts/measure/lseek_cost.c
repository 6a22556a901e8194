/* The cost of one lseek(fd, 0, SEEK_CUR) system call on this machine
 * (docs/measurements.md, "u-blox decoding"): 2 million calls on a regular
 * file, timed with CLOCK_MONOTONIC.
 *   cc -O2 -o /tmp/lseek_cost scripts/measure/lseek_cost.c && /tmp/lseek_cost FILE */
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const int fd = open(argc > 1 ? argv[1] : "/etc/hostname", O_RDONLY);
    if (fd < 0) return 1;
    const long n = 2000000;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long i = 0; i < n; ++i)
        if (lseek(fd, 0, SEEK_CUR) < 0) return 1;
    clock_gettime(CLOCK_MONOTONIC, &b);
    const double s = (double)(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    printf("%ld lseek calls in %.3f s: %.3f us each\n", n, s, s / n * 1e6);
    return 0;
}
