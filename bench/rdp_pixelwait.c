/* Waits until a pixel of an X display's root window has a given colour, then prints the
 * CLOCK_REALTIME nanoseconds of that moment.
 *   bench_rdp_pixelwait X Y RRGGBB TOLERANCE TIMEOUT_MS    (on $DISPLAY) */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv)
{
    if (argc < 6) return 2;
    const int x = atoi(argv[1]), y = atoi(argv[2]);
    const unsigned long want = strtoul(argv[3], NULL, 16);
    const int tol = atoi(argv[4]);
    const long long deadline = now_ns() + atoll(argv[5]) * 1000000LL;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 3;
    const Window root = DefaultRootWindow(d);
    const struct timespec pause = {0, 2000000};
    while (now_ns() < deadline) {
        XImage* img = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (img) {
            const unsigned long p = XGetPixel(img, 0, 0);
            XDestroyImage(img);
            const int dr = (int)((p >> 16) & 0xFF) - (int)((want >> 16) & 0xFF);
            const int dg = (int)((p >> 8) & 0xFF) - (int)((want >> 8) & 0xFF);
            const int db = (int)(p & 0xFF) - (int)(want & 0xFF);
            if (abs(dr) <= tol && abs(dg) <= tol && abs(db) <= tol) {
                printf("%lld\n", now_ns());
                XCloseDisplay(d);
                return 0;
            }
        }
        nanosleep(&pause, NULL);
    }
    XCloseDisplay(d);
    return 1;
}
