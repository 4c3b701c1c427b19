/* Prints the text of the X clipboard (the CLIPBOARD selection as UTF-8) of $DISPLAY; ends with 1
 * when nobody holds it or it holds no text within five seconds. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    Display* d = XOpenDisplay(NULL);
    if (!d) return 2;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom into = XInternAtom(d, "ORV_CLIPBOARD", False);
    if (XGetSelectionOwner(d, clipboard) == None) return 1;
    XConvertSelection(d, clipboard, utf8, into, w, CurrentTime);
    XFlush(d);
    time_t end = time(NULL) + 5;
    while (time(NULL) < end) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != SelectionNotify) continue;
            if (e.xselection.property == None) return 1;
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = NULL;
            if (XGetWindowProperty(d, w, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                                   &data) != Success ||
                !data)
                return 1;
            fwrite(data, 1, count, stdout);
            XFree(data);
            XCloseDisplay(d);
            return 0;
        }
        usleep(20000);
    }
    return 1;
}
