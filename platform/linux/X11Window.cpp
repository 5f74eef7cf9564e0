// Xlib and the XTest extension only.
#include "linux/X11Window.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "vcl/Forms.h"
#include "vcl/Screen.h"
#include "win/Gdi.h"
#include "win/MsgLoop.h"

namespace qvlinux {

namespace {

// Shows a control's painted surface in an X11 window and feeds the display's mouse and key events
// back to the control. ProcessEvents is the hub: it drains the X queue through TImpl::Handle, runs
// the message loop's pending work, then copies the surface if its pixels differ from the last
// copy. Run and WaitMapped repeat it with short waits on the connection, and Sync calls it after a
// round trip to the server. Closing is a single flag, set by the window manager's delete message
// or by OnKey returning false. The error count and text are shared by all windows, because Xlib
// keeps one error handler per process.
std::atomic<uint64_t> xErrors{0};
std::mutex xErrorMutex;
std::string lastXError;

// Xlib's default handler ends the process on any protocol error (a cursor or pixmap the server
// refused, a window already gone); one refused request must not take the host down with it.
int ReportXError(Display* display, XErrorEvent* error) {
  // Xlib forbids a handler to send requests to the display, so this one only formats text and
  // stores it.
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::string message = std::string("X error: ") + text + " (request " + std::to_string(error->request_code) + "." +
                        std::to_string(error->minor_code) + ", resource " + std::to_string(error->resourceid) + ")";
  std::fprintf(stderr, "%s\n", message.c_str());
  {
    std::lock_guard lock(xErrorMutex);
    lastXError = message;
  }
  // Counted after the text is stored, so a thread that sees the new count reads this error's text
  // or a later one.
  ++xErrors;
  return 0;
}

// The handler belongs to the process, not to a connection, so opening a second window leaves it as
// it is.
void InstallXErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(ReportXError); });
}

}  // namespace

uint64_t TX11Window::XErrorCount() { return xErrors.load(); }

std::string TX11Window::LastXError() {
  std::lock_guard lock(xErrorMutex);
  return lastXError;
}

// Owns the connection and everything made on it. The control is borrowed and must stay alive while
// events are handled.
struct TX11Window::TImpl {
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  Atom deleteAtom = 0;
  vcl::TWinControl* control = nullptr;
  std::vector<uint32_t> shown;   // the surface as last put on the window
  std::vector<uint32_t> pixels;  // scratch for reading the surface
  bool closed = false;
  // Set by the first completed Expose and never cleared; until then ProcessEvents copies nothing
  // by itself.
  bool mapped = false;
  // UpdateCursor sends nothing while the wanted number equals this one, so the starting value must
  // differ from the first real cursor number.
  vcl::TCursor cursor = 9999;              // the cursor number last set on the window
  std::map<vcl::TCursor, Cursor> cursors;  // made on first use
  unsigned buttons = 0;                    // X button mask held

  // The connection is closed last because the other calls need it. Open can give up halfway, so
  // each member is tested: a failed connection leaves nothing to free, and a refused colour depth
  // leaves only the connection.
  ~TImpl() {
    if (!display) return;
    for (auto& [id, c] : cursors) XFreeCursor(display, c);
    if (gc) XFreeGC(display, gc);
    if (window) XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  // The control's surface as 32-bit rows, top to bottom.
  bool ReadSurface(int& w, int& h) {
    win::HBITMAP surface = win::GetWindowSurface(control->Handle());
    win::BITMAP bm{};
    if (!win::GetObject(surface, sizeof bm, &bm)) return false;
    w = bm.bmWidth;
    h = bm.bmHeight;
    pixels.resize(size_t(w) * h);
    win::BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(win::BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // A negative height asks for the top row first, the order XImage uses; a positive one would
    // show the picture upside down.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    win::HDC dc = win::CreateCompatibleDC({});
    int rows = win::GetDIBits(dc, surface, 0, static_cast<win::UINT>(h), pixels.data(), &info, win::DIB_RGB_COLORS);
    win::DeleteDC(dc);
    // A partial read counts as failure, and Present then leaves the window's last picture alone.
    return rows == h;
  }

  // With force the copy is made even when nothing changed. Expose needs that, since the server may
  // have lost the window's contents while the surface stayed the same.
  void Present(bool force) {
    int w, h;
    if (!ReadSurface(w, h)) return;
    if (!force && pixels == shown) return;
    shown = pixels;
    // The image borrows the memory of `shown` without copying. Rows of 32-bit pixels need no
    // padding, so the stride is w * 4, for example 400 bytes for a width of 100.
    XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                                 static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))), ZPixmap, 0,
                                 reinterpret_cast<char*>(shown.data()), static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 32, w * 4);
    if (!image) return;
    XPutImage(display, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // XDestroyImage frees whatever data points to, so without this the vector's memory would be
    // freed twice.
    image->data = nullptr;  // the pixels belong to `shown`
    XDestroyImage(image);
    XFlush(display);
  }

  // The control's cursor numbers as X cursors: the two hands from their pictures, the rest from
  // the cursor font.
  Cursor CursorFor(vcl::TCursor id) {
    if (auto it = cursors.find(id); it != cursors.end()) return it->second;
    Cursor c = 0;
    if (const vcl::TCursorImage* image = vcl::CursorImageOf(vcl::Screen().Cursors(id))) {
      // One bit per pixel, each row rounded up to whole bytes: a width of 11 gives (11 + 7) / 8 =
      // 2 bytes.
      int w = image->Width(), h = image->Height(), stride = (w + 7) / 8;
      std::vector<char> source(size_t(stride) * h), mask(size_t(stride) * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          char p = image->Rows[y][x];
          // A space sets neither bit and stays transparent. An X sets both and comes out black;
          // any other character sets only the mask and comes out white.
          if (p == ' ') continue;
          // XCreateBitmapFromData takes the lowest bit as the leftmost pixel: x = 10 lands in byte
          // 1 as bit 2, value 4.
          mask[size_t(y) * stride + x / 8] |= static_cast<char>(1 << (x % 8));
          if (p == 'X') source[size_t(y) * stride + x / 8] |= static_cast<char>(1 << (x % 8));
        }
      Pixmap sp = XCreateBitmapFromData(display, window, source.data(), w, h);
      Pixmap mp = XCreateBitmapFromData(display, window, mask.data(), w, h);
      XColor black{}, white{};
      white.red = white.green = white.blue = 0xFFFF;
      c = XCreatePixmapCursor(display, sp, mp, &black, &white, image->HotX, image->HotY);
      // The cursor no longer needs the bitmaps once it is created, so they can go at once.
      XFreePixmap(display, sp);
      XFreePixmap(display, mp);
    } else {
      // Cursor numbers without a case below get the plain arrow.
      unsigned shape = XC_left_ptr;
      switch (id) {
        case vcl::crSizeNWSE: shape = XC_bottom_right_corner; break;
        case vcl::crSizeNESW: shape = XC_bottom_left_corner; break;
        case vcl::crSizeNS: shape = XC_sb_v_double_arrow; break;
        case vcl::crSizeWE: shape = XC_sb_h_double_arrow; break;
        case vcl::crSizeAll: shape = XC_fleur; break;
        case vcl::crHourGlass: shape = XC_watch; break;
        case vcl::crCross: shape = XC_crosshair; break;
        case vcl::crIBeam: shape = XC_xterm; break;
        default: break;
      }
      c = XCreateFontCursor(display, shape);
    }
    cursors[id] = c;
    return c;
  }

  // Runs on every pointer motion, so it sends a request only when the number under the pointer
  // changes.
  void UpdateCursor(int x, int y) {
    vcl::TCursor id = vcl::CursorAt(control, x, y);
    if (id == cursor) return;
    cursor = id;
    XDefineCursor(display, window, CursorFor(id));
  }

  // The virtual-key code of a key symbol; 0 for keys without one.
  static uint16_t VirtualKey(KeySym sym) {
    // Callers pass the key's unshifted symbol, so only lower-case letters matter: "c" gives 'A' +
    // 2 = 'C'.
    if (sym >= XK_a && sym <= XK_z) return static_cast<uint16_t>('A' + (sym - XK_a));
    if (sym >= XK_0 && sym <= XK_9) return static_cast<uint16_t>('0' + (sym - XK_0));
    switch (sym) {
      case XK_BackSpace: return vcl::VK_BACK;
      case XK_Tab: return vcl::VK_TAB;
      case XK_Return: return vcl::VK_RETURN;
      case XK_Escape: return vcl::VK_ESCAPE;
      case XK_space: return vcl::VK_SPACE;
      case XK_Prior: return vcl::VK_PRIOR;
      case XK_Next: return vcl::VK_NEXT;
      case XK_End: return vcl::VK_END;
      case XK_Home: return vcl::VK_HOME;
      case XK_Left: return vcl::VK_LEFT;
      case XK_Up: return vcl::VK_UP;
      case XK_Right: return vcl::VK_RIGHT;
      case XK_Down: return vcl::VK_DOWN;
      case XK_Delete: return vcl::VK_DELETE;
      case XK_KP_Add: return vcl::VK_ADD;
      case XK_KP_Subtract: return vcl::VK_SUBTRACT;
      case XK_plus:
      case XK_equal: return vcl::VK_OEM_PLUS;
      case XK_minus: return vcl::VK_OEM_MINUS;
      default: return 0;
    }
  }

  // Merges X's modifier and button masks into the control's flags; Mod1 is taken as Alt.
  static vcl::TShiftState Shift(unsigned state, unsigned extra) {
    unsigned s = state | extra;
    vcl::TShiftState shift;
    // The flag's enum value is its bit position, so a flag with value 3 sets 8.
    auto add = [&](vcl::TShiftFlag f) { shift.Bits |= static_cast<uint8_t>(1u << static_cast<unsigned>(f)); };
    if (s & ShiftMask) add(vcl::ssShift);
    if (s & ControlMask) add(vcl::ssCtrl);
    if (s & Mod1Mask) add(vcl::ssAlt);
    if (s & Button1Mask) add(vcl::ssLeft);
    if (s & Button2Mask) add(vcl::ssMiddle);
    if (s & Button3Mask) add(vcl::ssRight);
    return shift;
  }

  bool Handle(XEvent& e, const std::function<bool(const std::string&)>& onKey) {
    switch (e.type) {
      case Expose:
        // The count tells how many Expose events still follow. A batch counted 2, 1, 0 leads to
        // one full copy, at the last.
        if (e.xexpose.count == 0) {
          mapped = true;
          Present(true);
        }
        break;
      case ConfigureNotify:
        // This event also reports moves. Only a new size reaches the control, whose own left and
        // top are kept.
        if (e.xconfigure.width != control->Width() || e.xconfigure.height != control->Height())
          control->SetBounds(control->Left(), control->Top(), e.xconfigure.width, e.xconfigure.height);
        break;
      case ButtonPress:
      case ButtonRelease: {
        unsigned b = e.xbutton.button;
        // X sends the wheel as buttons 4 and 5, with a press and a release per notch. Only the
        // press scrolls, so a notch is one line.
        if (b == Button4 || b == Button5) {
          if (e.type == ButtonPress)
            win::SendMessage(control->Handle(), win::WM_VSCROLL, b == Button4 ? vcl::SB_LINEUP : vcl::SB_LINEDOWN, 0);
          break;
        }
        vcl::TMouseButton button = b == Button3 ? vcl::mbRight : b == Button2 ? vcl::mbMiddle : vcl::mbLeft;
        unsigned mask = b == Button1 ? Button1Mask : b == Button2 ? Button2Mask : Button3Mask;
        // X gives the buttons held before the event. A press therefore adds its own button, and a
        // release takes it out.
        if (e.type == ButtonPress)
          vcl::MouseDownAt(control, button, Shift(e.xbutton.state, mask), e.xbutton.x, e.xbutton.y);
        else
          vcl::MouseUpAt(control, button, Shift(e.xbutton.state & ~mask, 0), e.xbutton.x, e.xbutton.y);
        // A click can change what lies under the pointer without any motion.
        UpdateCursor(e.xbutton.x, e.xbutton.y);
        break;
      }
      case MotionNotify:
        vcl::MouseMoveAt(control, Shift(e.xmotion.state, 0), e.xmotion.x, e.xmotion.y);
        UpdateCursor(e.xmotion.x, e.xmotion.y);
        break;
      case KeyPress: {
        // The virtual key names the key; the host's key name is what the key types with the
        // modifiers held (Shift with "=" on a main keyboard gives "plus").
        KeySym sym = XLookupKeysym(&e.xkey, 0);
        // A key without a virtual code skips the control but still reaches onKey by its name.
        if (uint16_t key = VirtualKey(sym)) vcl::KeyDownAt(control, key, Shift(e.xkey.state, 0));
        KeySym typed = NoSymbol;
        char buffer[8];
        XLookupString(&e.xkey, buffer, sizeof buffer, &typed, nullptr);
        const char* name = XKeysymToString(typed != NoSymbol ? typed : sym);
        if (onKey && name && !onKey(name)) closed = true;
        break;
      }
      case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == deleteAtom) closed = true;
        break;
      default: break;
    }
    return !closed;
  }
};

TX11Window::TX11Window(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}
TX11Window::~TX11Window() = default;

std::unique_ptr<TX11Window> TX11Window::Open(vcl::TWinControl* Control, const std::string& Title,
                                             const std::string& DisplayName, std::string& Error) {
  InstallXErrorHandler();
  auto impl = std::make_unique<TImpl>();
  impl->display = XOpenDisplay(DisplayName.empty() ? nullptr : DisplayName.c_str());
  if (!impl->display) {
    Error = "cannot open display " + (DisplayName.empty() ? std::string("$DISPLAY") : DisplayName);
    return nullptr;
  }
  // Present hands over 32-bit pixels unconverted, which a shallower display could not take.
  // Returning here lets the TImpl destructor close the connection.
  if (DefaultDepth(impl->display, DefaultScreen(impl->display)) < 24) {
    Error = "the display needs 24-bit colour";
    return nullptr;
  }
  impl->control = Control;
  int screen = DefaultScreen(impl->display);
  // X refuses a window with a zero side, so an empty control still gets one pixel.
  impl->window = XCreateSimpleWindow(impl->display, RootWindow(impl->display, screen), 0, 0,
                                     static_cast<unsigned>(std::max(1, Control->Width())),
                                     static_cast<unsigned>(std::max(1, Control->Height())), 0,
                                     BlackPixel(impl->display, screen), WhitePixel(impl->display, screen));
  XStoreName(impl->display, impl->window, Title.c_str());
  // Chosen before mapping, so the first Expose is not missed. Key releases are not asked for, and
  // Handle has no case for them.
  XSelectInput(impl->display, impl->window,
               ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   KeyPressMask);
  impl->deleteAtom = XInternAtom(impl->display, "WM_DELETE_WINDOW", False);
  // Without this the window manager would cut the connection on close instead of sending the
  // message Handle looks for.
  XSetWMProtocols(impl->display, impl->window, &impl->deleteAtom, 1);
  impl->gc = XCreateGC(impl->display, impl->window, 0, nullptr);
  XMapWindow(impl->display, impl->window);
  XFlush(impl->display);
  return std::unique_ptr<TX11Window>(new TX11Window(std::move(impl)));
}

bool TX11Window::ProcessEvents() {
  TImpl& d = *impl_;
  // XPending also flushes queued requests. Events left after the closing one are not handled.
  while (!d.closed && XPending(d.display)) {
    XEvent e;
    XNextEvent(d.display, &e);
    // What a handler raises goes to the application's handler, as from any window procedure.
    try {
      d.Handle(e, OnKey);
    } catch (...) {
      vcl::Application().HandleException(std::current_exception());
    }
  }
  // Runs before the comparison, so anything this work paints is shown in the same pass.
  win::DispatchPending();
  if (d.mapped) d.Present(false);
  return !d.closed;
}

// Wakes at least every 20 ms to look at the clock. A timeout of 0 returns the present state
// without handling events.
bool TX11Window::WaitMapped(int TimeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!impl_->mapped && std::chrono::steady_clock::now() < end) {
    pollfd p{ConnectionNumber(impl_->display), POLLIN, 0};
    ::poll(&p, 1, 20);
    ProcessEvents();
  }
  return impl_->mapped;
}

// The wait is capped at 20 ms because work queued in the message loop does not arrive on the X
// connection and would not wake the poll.
void TX11Window::Run() {
  while (ProcessEvents()) {
    pollfd p{ConnectionNumber(impl_->display), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

void TX11Window::Present() { impl_->Present(true); }

// Takes the size from the server, not from the control. When the image cannot be read the result
// is empty, though Width and Height are still set.
std::vector<uint32_t> TX11Window::Capture(int& Width, int& Height) {
  TImpl& d = *impl_;
  XWindowAttributes a{};
  XGetWindowAttributes(d.display, d.window, &a);
  Width = a.width;
  Height = a.height;
  std::vector<uint32_t> out(size_t(Width) * Height);
  XImage* image = XGetImage(d.display, d.window, 0, 0, static_cast<unsigned>(Width), static_cast<unsigned>(Height),
                            AllPlanes, ZPixmap);
  if (!image) return {};
  // XGetPixel hides the image's byte order and pixel size; the mask clears the top byte, which
  // carries no colour.
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) out[size_t(y) * Width + x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
  XDestroyImage(image);
  return out;
}

bool TX11Window::FakeMotion(int X, int Y) {
  TImpl& d = *impl_;
  int ev, err, major, minor;
  if (!XTestQueryExtension(d.display, &ev, &err, &major, &minor)) return false;
  Window child;
  int rx, ry;
  // The test extension moves the pointer in root window coordinates, so the window's pixel is
  // translated first.
  XTranslateCoordinates(d.display, d.window, DefaultRootWindow(d.display), X, Y, &rx, &ry, &child);
  XTestFakeMotionEvent(d.display, -1, rx, ry, 0);
  XFlush(d.display);
  return true;
}

// The event has no position of its own: it happens where the pointer is, so a click at a point
// needs FakeMotion first.
bool TX11Window::FakeButton(int Button, bool Press) {
  TImpl& d = *impl_;
  int ev, err, major, minor;
  if (!XTestQueryExtension(d.display, &ev, &err, &major, &minor)) return false;
  XTestFakeButtonEvent(d.display, static_cast<unsigned>(Button), Press ? True : False, 0);
  XFlush(d.display);
  return true;
}

bool TX11Window::FakeKey(const std::string& KeyName) {
  TImpl& d = *impl_;
  int ev, err, major, minor;
  if (!XTestQueryExtension(d.display, &ev, &err, &major, &minor)) return false;
  KeySym sym = XStringToKeysym(KeyName.c_str());
  KeyCode code = XKeysymToKeycode(d.display, sym);
  if (code == 0) return false;
  // A symbol on a key's shifted level ("plus" on the "=" key) is typed with Shift held.
  bool shifted = XkbKeycodeToKeysym(d.display, code, 0, 0) != sym && XkbKeycodeToKeysym(d.display, code, 0, 1) == sym;
  KeyCode shift = XKeysymToKeycode(d.display, XK_Shift_L);
  if (shifted && shift == 0) return false;
  // Shift must enclose the key's press and release. For "plus" on the "=" key the order is Shift
  // down, key down, key up, Shift up.
  if (shifted) XTestFakeKeyEvent(d.display, shift, True, 0);
  XTestFakeKeyEvent(d.display, code, True, 0);
  XTestFakeKeyEvent(d.display, code, False, 0);
  if (shifted) XTestFakeKeyEvent(d.display, shift, False, 0);
  XFlush(d.display);
  return true;
}

void TX11Window::SendRefusedRequestForTests() {
  // No client made this pixmap: the server answers with BadPixmap.
  XFreePixmap(impl_->display, static_cast<Pixmap>(0x1FFFFFFF));
  // Waits for the server's answer, so the error has been counted by the time this returns.
  XSync(impl_->display, False);
}

void TX11Window::Sync() {
  XSync(impl_->display, False);
  ProcessEvents();
}

}  // namespace qvlinux
