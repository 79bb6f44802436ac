/* Test helper: looks at or closes a top-level X11 window by its title.
 *
 *   x11probe state TITLE   prints "viewable", "unmapped" or "missing"
 *   x11probe close TITLE   asks the window to close (WM_DELETE_WINDOW), as a window
 *                          manager's close button does
 *   x11probe icon TITLE    prints the largest size in the window's icon list
 *                          (_NET_WM_ICON) as WxH, or "none"
 *   x11probe frame TITLE   prints the decorations around the window as
 *                          "top=T left=L client=WxH csd=0|1": T and L are the offsets of
 *                          the window inside the top-level window the window manager
 *                          framed it in (0 without a frame), csd 1 when the program
 *                          draws decorations of its own (_GTK_FRAME_EXTENTS set)
 *
 * Of several windows with the title, the largest one is used. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static Window best;
static long best_area = -1;

static void find(Display* d, Window w, const char* title) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name != NULL) {
    if (strcmp(name, title) == 0) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && (long)a.width * a.height > best_area) {
        best_area = (long)a.width * a.height;
        best = w;
      }
    }
    XFree(name);
  }
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; i++) find(d, children[i], title);
    if (children != NULL) XFree(children);
  }
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "state") != 0 && strcmp(argv[1], "close") != 0 &&
                    strcmp(argv[1], "icon") != 0 && strcmp(argv[1], "frame") != 0)) {
    fprintf(stderr, "usage: x11probe state|close|icon|frame TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "x11probe: cannot open display\n");
    return 2;
  }
  find(d, DefaultRootWindow(d), argv[2]);
  int rc = 0;
  if (strcmp(argv[1], "state") == 0) {
    if (best_area < 0) {
      puts("missing");
    } else {
      XWindowAttributes a;
      XGetWindowAttributes(d, best, &a);
      puts(a.map_state == IsViewable ? "viewable" : "unmapped");
    }
  } else if (strcmp(argv[1], "icon") == 0) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = NULL;
    long best_w = 0, best_h = 0;
    if (best_area >= 0 &&
        XGetWindowProperty(d, best, XInternAtom(d, "_NET_WM_ICON", False), 0, 1L << 24, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data != NULL) {
      const unsigned long* v = (const unsigned long*)data; /* format 32 is long-sized */
      for (unsigned long i = 0; i + 2 <= n;) {
        long w = (long)v[i], h = (long)v[i + 1];
        if (w <= 0 || h <= 0) break;
        if (w * h > best_w * best_h) best_w = w, best_h = h;
        i += 2 + (unsigned long)(w * h);
      }
      XFree(data);
    }
    if (best_w > 0) {
      printf("%ldx%ld\n", best_w, best_h);
    } else {
      puts("none");
    }
  } else if (strcmp(argv[1], "frame") == 0) {
    if (best_area < 0) {
      fprintf(stderr, "x11probe: no window titled %s\n", argv[2]);
      rc = 1;
    } else {
      /* Walk up to the child of the root: the frame when a window manager reparented. */
      Window w = best, top = best;
      for (;;) {
        Window root, parent, *children = NULL;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
        if (children != NULL) XFree(children);
        if (parent == root || parent == 0) break;
        top = parent;
        w = parent;
      }
      int x = 0, y = 0;
      Window child;
      XTranslateCoordinates(d, best, top, 0, 0, &x, &y, &child);
      if (top == best) x = y = 0;
      XWindowAttributes a;
      XGetWindowAttributes(d, best, &a);
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = NULL;
      int csd = XGetWindowProperty(d, best, XInternAtom(d, "_GTK_FRAME_EXTENTS", False), 0, 4,
                                   False, XA_CARDINAL, &type, &format, &n, &after,
                                   &data) == Success &&
                data != NULL && n == 4;
      if (data != NULL) XFree(data);
      printf("top=%d left=%d client=%dx%d csd=%d\n", y, x, a.width, a.height, csd);
    }
  } else if (best_area < 0) {
    fprintf(stderr, "x11probe: no window titled %s\n", argv[2]);
    rc = 1;
  } else {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = best;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, best, False, NoEventMask, &e);
    XFlush(d);
  }
  XCloseDisplay(d);
  return rc;
}
