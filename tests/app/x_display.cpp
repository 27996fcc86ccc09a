/*
 * Runs a private Xvfb server and inspects it through short-lived Xlib connections. Start launches
 * Xvfb with -displayfd 1, so the server prints the display number it picked into xvfb.txt, and
 * stores that number in name_. Windows, ViewableWindow and Capture each open their own connection
 * to name_ and close it on return, so they work only after Start succeeded. SavePng turns
 * Capture's pixels into a file through a cairo image surface.
 */
#include "tests/app/x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdlib>
#include <filesystem>

namespace bm::test {
namespace {

// Errors of requests for windows that vanish meanwhile are not fatal here.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Opens a connection on construction and closes it when the handle goes out of scope, so every
// early return in the methods below still closes it.
struct DisplayHandle {
  explicit DisplayHandle(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
  ~DisplayHandle() {
    if (display) XCloseDisplay(display);
  }
  Display* display;
};

}  // namespace

bool XDisplay::Start(const std::string& workDir) {
  const std::string out = workDir + "/xvfb.txt";
  XSetErrorHandler(IgnoreXError);
  // Two servers started at once elsewhere on the machine may pick the same
  // free display; the loser exits, and we start another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Emptied before each attempt so a number left by the previous attempt is never read again.
    WriteFile(out, "");
    if (!server_.Start({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {}, out))
      return false;
    bool numbered = WaitFor([&] {
      std::string text = ReadFile(out);
      size_t end = text.find('\n');
      // Waits until a whole first line is there: digits only, then a newline. For example "99\n"
      // gives name_ ":99". The wait also stops early when the server has exited.
      if (end == std::string::npos || end == 0) return !server_.Running();
      if (text.find_first_not_of("0123456789") != end) return !server_.Running();
      name_ = ":" + text.substr(0, end);
      return true;
    });
    // Having a number is not enough: the display must also accept a connection while the server
    // still runs. Each probe opens a connection and closes it again at once.
    if (numbered && server_.Running() &&
        WaitFor([&] { return DisplayHandle(name_).display != nullptr || !server_.Running(); }) &&
        server_.Running())
      return true;
    server_.Stop();
  }
  return false;
}

XDisplay::~XDisplay() { server_.Stop(); }

std::vector<XWindowInfo> XDisplay::Windows() {
  std::vector<XWindowInfo> found;
  DisplayHandle handle(name_);
  Display* display = handle.display;
  if (!display) return found;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    XWindowInfo info;
    char* title = nullptr;
    if (XFetchName(display, children[i], &title) && title) {
      info.title = title;
      XFree(title);
    }
    info.x = attributes.x;
    info.y = attributes.y;
    info.width = attributes.width;
    info.height = attributes.height;
    info.viewable = attributes.map_state == IsViewable;
    found.push_back(info);
  }
  if (children) XFree(children);
  return found;
}

std::optional<XWindowInfo> XDisplay::ViewableWindow(const std::string& title) {
  for (const auto& w : Windows())
    if (w.viewable && w.title == title) return w;
  return std::nullopt;
}

std::vector<uint32_t> XDisplay::Capture(int& width, int& height) {
  std::vector<uint32_t> pixels;
  DisplayHandle handle(name_);
  Display* display = handle.display;
  if (!display) return pixels;
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  width = attributes.width;
  height = attributes.height;
  XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return pixels;
  pixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      // Each channel is masked, then shifted down by the lowest set bit of its mask. A red mask of
      // 0xff0000 shifts by 16, so 8-bit channels pack as 0xRRGGBB.
      uint32_t r = (p & image->red_mask) >> __builtin_ctzl(image->red_mask);
      uint32_t g = (p & image->green_mask) >> __builtin_ctzl(image->green_mask);
      uint32_t b = (p & image->blue_mask) >> __builtin_ctzl(image->blue_mask);
      pixels[static_cast<size_t>(y) * width + x] = (r << 16) | (g << 8) | b;
    }
  XDestroyImage(image);
  return pixels;
}

bool XDisplay::SavePng(const std::vector<uint32_t>& pixels, int width, int height, const std::string& path) {
  // Refuses pixel counts that do not match width times height, and any non-positive width.
  if (pixels.size() != static_cast<size_t>(width) * height || width <= 0) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // Flushed before the data is written directly, and marked dirty afterwards, so cairo sees the
  // new pixels. Rows are addressed by stride because a row may be longer than width times 4 bytes.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) row[x] = pixels[static_cast<size_t>(y) * width + x];
  }
  cairo_surface_mark_dirty(surface);
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace bm::test
