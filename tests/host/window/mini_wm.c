/* A very small window manager for the host's window tests: maps and configures
 * windows as asked, honours _NET_WM_STATE maximise requests, and counts the
 * top-level windows ever created (root property _ORV_TEST_CREATED). */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs one event loop over a single X connection: main asks for map and configure requests on the
   root window, announces itself through properties, prints ready and then answers events for as
   long as it runs. Maximise messages go through set_state, which keeps the old geometry in a table
   so that it can be put back; a destroyed window gives up its entry. */
static Display* dpy;
static Window root;
static Atom a_state, a_max_v, a_max_h, a_supported, a_check, a_name, a_utf8, a_created;
/* Xlib takes format 32 data as an array of longs, whatever their size, hence unsigned long and not
   a 32-bit type. */
static unsigned long created = 0;

/* An entry with w 0 is free. The geometry is meaningful only while maximized is set. */
struct saved {
    Window w;
    int x, y;
    unsigned width, height;
    int maximized;
};
static struct saved saved[64];

static struct saved* slot(Window w) {
    /* Looks for an existing entry before claiming a free one, so a window does not get a second. */
    for (int i = 0; i < 64; i++)
        if (saved[i].w == w) return &saved[i];
    for (int i = 0; i < 64; i++)
        if (saved[i].w == 0) {
            saved[i].w = w;
            return &saved[i];
        }
    return &saved[0];
}

/* Xlib's default handler ends the process. A window may vanish between its event and the request
   made for it, and that must not stop the loop. */
static int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

static void set_state(Window w, int maximized) {
    struct saved* s = slot(w);
    /* Acts only on a change: a second maximise would otherwise save the full-screen size over the
       geometry to restore. */
    if (maximized && !s->maximized) {
        Window r;
        unsigned bw, depth;
        XGetGeometry(dpy, w, &r, &s->x, &s->y, &s->width, &s->height, &bw, &depth);
        int sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
        XMoveResizeWindow(dpy, w, 0, 0, (unsigned)sw, (unsigned)sh);
        Atom atoms[2] = {a_max_v, a_max_h};
        XChangeProperty(dpy, w, a_state, XA_ATOM, 32, PropModeReplace, (unsigned char*)atoms, 2);
    } else if (!maximized && s->maximized) {
        XMoveResizeWindow(dpy, w, s->x, s->y, s->width, s->height);
        XChangeProperty(dpy, w, a_state, XA_ATOM, 32, PropModeReplace, NULL, 0);
    }
    s->maximized = maximized;
}

int main(void) {
    dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "mini_wm: no display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    root = DefaultRootWindow(dpy);
    a_state = XInternAtom(dpy, "_NET_WM_STATE", False);
    a_max_v = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    a_max_h = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    a_supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
    a_check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    a_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    a_utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    a_created = XInternAtom(dpy, "_ORV_TEST_CREATED", False);

    XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask);
    /* Off-screen and never mapped. By the EWMH convention the root and this window both name it,
       which tells clients that a manager is running. */
    Window check = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
    XChangeProperty(dpy, root, a_check, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check, 1);
    XChangeProperty(dpy, check, a_check, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check, 1);
    XChangeProperty(dpy, check, a_name, a_utf8, 8, PropModeReplace, (unsigned char*)"orv-test-wm", 11);
    Atom supported[4] = {a_state, a_max_v, a_max_h, a_check};
    XChangeProperty(dpy, root, a_supported, XA_ATOM, 32, PropModeReplace, (unsigned char*)supported, 4);
    created = 0;
    XChangeProperty(dpy, root, a_created, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&created, 1);
    /* Waits until the server has handled everything above, so whoever reads "ready" finds the
       properties set. The flush is needed because stdout is buffered when it is a pipe. */
    XSync(dpy, False);
    printf("ready\n");
    fflush(stdout);

    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        switch (ev.type) {
            case CreateNotify:
                /* Override-redirect windows, such as most menus and tooltips, are left out, and so
                   is the check window, whose own CreateNotify also arrives here. */
                if (ev.xcreatewindow.parent == root && !ev.xcreatewindow.override_redirect &&
                    ev.xcreatewindow.window != check) {
                    created++;
                    XChangeProperty(dpy, root, a_created, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&created,
                                    1);
                }
                break;
            /* The client's map was redirected here instead of being done, so the window stays
               hidden until this call. */
            case MapRequest: XMapWindow(dpy, ev.xmaprequest.window); break;
            case ConfigureRequest: {
                XConfigureRequestEvent* r = &ev.xconfigurerequest;
                /* Every field is copied, but value_mask picks the ones that apply. */
                XWindowChanges c = {r->x, r->y, r->width, r->height, r->border_width, r->above, r->detail};
                XConfigureWindow(dpy, r->window, (unsigned)r->value_mask, &c);
                /* like a real manager: tell the client where it is now */
                XWindowAttributes at;
                if (XGetWindowAttributes(dpy, r->window, &at)) {
                    XEvent ce;
                    memset(&ce, 0, sizeof ce);
                    ce.xconfigure.type = ConfigureNotify;
                    ce.xconfigure.event = r->window;
                    ce.xconfigure.window = r->window;
                    ce.xconfigure.x = at.x;
                    ce.xconfigure.y = at.y;
                    ce.xconfigure.width = at.width;
                    ce.xconfigure.height = at.height;
                    ce.xconfigure.override_redirect = False;
                    XSendEvent(dpy, r->window, False, StructureNotifyMask, &ce);
                }
                break;
            }
            case ClientMessage:
                if (ev.xclient.message_type == a_state) {
                    long action = ev.xclient.data.l[0];
                    Atom p1 = (Atom)ev.xclient.data.l[1], p2 = (Atom)ev.xclient.data.l[2];
                    if (p1 == a_max_v || p1 == a_max_h || p2 == a_max_v || p2 == a_max_h) {
                        struct saved* s = slot(ev.xclient.window);
                        /* 1 adds, 0 removes and anything else toggles, so 2 on a maximised window
                           gives 0. Naming either axis changes both. */
                        int want = action == 1 ? 1 : action == 0 ? 0 : !s->maximized;
                        set_state(ev.xclient.window, want);
                    }
                }
                break;
            case DestroyNotify:
                /* The server can reuse window ids, so a stale entry could pass old geometry to a
                   new window. */
                for (int i = 0; i < 64; i++)
                    if (saved[i].w == ev.xdestroywindow.window) memset(&saved[i], 0, sizeof saved[i]);
                break;
            default: break;
        }
        XFlush(dpy);
    }
}
