#pragma once

#include <QRect>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace quorvel::test {

// What a test window looks like to the code that lists windows.
struct TestWindow {
    int pid = 0;                // its _NET_WM_PID, none when 0
    QRect geometry;             // where the client area goes
    const char* type = nullptr; // its _NET_WM_WINDOW_TYPE, for example "_NET_WM_WINDOW_TYPE_DOCK"
    bool overrideRedirect = false;
    bool mapped = true;
};

// The test's own X client, playing the applications whose windows and input the code under test
// watches. X errors of this connection are ignored. Every wait is bounded.
class X11Client {
public:
    explicit X11Client(const std::string& displayName);
    ~X11Client();
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    bool connected() const { return display_ != nullptr; }

    // Creates the window and, when mapped, waits until it is on screen (and framed, under a
    // window manager); 0 when that does not happen within 5 seconds.
    unsigned long create(const TestWindow& window);
    void raise(unsigned long window);
    void moveResize(unsigned long window, const QRect& geometry);
    void destroy(unsigned long window);

    // A list of windows on the root window, such as the window manager's _NET_CLIENT_LIST_STACKING.
    std::vector<unsigned long> rootWindows(const char* property);
    void setRootWindows(const char* property, const std::vector<unsigned long>& windows);

    // The window's frame in root coordinates, from the client's position and the window
    // manager's _NET_FRAME_EXTENTS (none around it without a window manager).
    std::optional<QRect> frameBounds(unsigned long window);

    // _NET_SUPPORTING_WM_CHECK names a window that names itself.
    bool windowManagerRuns();

    // Whether a window mapped now gets shown within 5 seconds. Openbox announces itself before it
    // handles requests and loses the map requests of its first milliseconds; a probe window is
    // mapped again until one comes through.
    bool windowsGetShown();

private:
    bool shown(unsigned long window, bool framed, std::chrono::milliseconds patience);
    std::optional<unsigned long> windowProperty(unsigned long window, const char* name);

    _XDisplay* display_;
};

}  // namespace quorvel::test
