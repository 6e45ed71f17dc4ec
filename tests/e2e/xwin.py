"""Looking at and handling X windows from outside, as a user and the window
manager would: xdotool, xprop, xwininfo and ImageMagick's import."""

import ctypes
import re
import subprocess
import time

TOOL_WAIT_S = 10


def _run(display, args, check=True):
    env = {"DISPLAY": display, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}
    done = subprocess.run(args, env=env, capture_output=True, timeout=TOOL_WAIT_S)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    return done


def _decode_xprop_text(text):
    """xprop may write non-ASCII bytes as octal escapes; gives the real text."""
    raw = bytearray()
    i = 0
    data = text.encode("utf-8")
    while i < len(data):
        if data[i] == 0x5C and re.fullmatch(rb"[0-7]{3}", data[i + 1:i + 4]):
            raw.append(int(data[i + 1:i + 4], 8))
            i += 4
        elif data[i] == 0x5C and i + 1 < len(data):
            raw.append(data[i + 1])
            i += 2
        else:
            raw.append(data[i])
            i += 1
    return raw.decode("utf-8", errors="replace")


def wm_running(display):
    done = _run(display, ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
    return done.returncode == 0 and b"window id #" in done.stdout


def _ids(output):
    return [int(x) for x in output.decode().split()]


def app_windows(display, pid):
    """The shown top-level windows of process pid: those the window manager manages."""
    done = _run(display, ["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False)
    found = []
    for wid in _ids(done.stdout):
        props = _run(display, ["xprop", "-id", str(wid), "WM_STATE"], check=False)
        if props.returncode == 0 and b"window state:" in props.stdout:
            found.append(wid)
    return found


def find_app_window(display, pid):
    """The shown top-level window of process pid, or None."""
    return next(iter(app_windows(display, pid)), None)


def windows_named(display, pattern):
    done = _run(display, ["xdotool", "search", "--onlyvisible", "--name", pattern], check=False)
    return _ids(done.stdout)


def text_property(display, wid, name):
    done = _run(display, ["xprop", "-id", str(wid), "-notype", name], check=False)
    out = done.stdout.decode("utf-8", errors="replace").strip()
    m = re.match(re.escape(name) + r'\s*=\s*"(.*)"\s*$', out, re.S)
    return _decode_xprop_text(m.group(1)) if m else None


def states(display, wid):
    """The _NET_WM_STATE atoms and the ICCCM WM_STATE ("Normal", "Iconic", "Withdrawn") of a window."""
    done = _run(display, ["xprop", "-id", str(wid), "_NET_WM_STATE", "WM_STATE"], check=False)
    out = done.stdout.decode("utf-8", errors="replace")
    net = set()
    m = re.search(r"_NET_WM_STATE\(ATOM\) = (.*)", out)
    if m:
        net = {a.strip() for a in m.group(1).split(",") if a.strip()}
    icccm = None
    m = re.search(r"window state: (\w+)", out)
    if m:
        icccm = m.group(1)
    return net, icccm


def info(display, wid):
    """xwininfo's view: absolute position, size and map state; None when the window is gone."""
    done = _run(display, ["xwininfo", "-id", str(wid)], check=False)
    if done.returncode != 0:
        return None
    out = done.stdout.decode("utf-8", errors="replace")

    def num(label):
        m = re.search(label + r":\s*(-?\d+)", out)
        return int(m.group(1)) if m else None
    m = re.search(r"Map State:\s*(\w+)", out)
    return {
        "x": num("Absolute upper-left X"), "y": num("Absolute upper-left Y"),
        "width": num("Width"), "height": num("Height"),
        "map_state": m.group(1) if m else None,
    }


def frame_extents(display, wid):
    """(left, right, top, bottom) of the window manager's frame, or zeros."""
    done = _run(display, ["xprop", "-id", str(wid), "_NET_FRAME_EXTENTS"], check=False)
    m = re.search(rb"= (\d+), (\d+), (\d+), (\d+)", done.stdout)
    return tuple(int(x) for x in m.groups()) if m else (0, 0, 0, 0)


def min_size(display, wid):
    """(width, height) of the window's minimum size hint, or None when it gives none."""
    done = _run(display, ["xprop", "-id", str(wid), "WM_NORMAL_HINTS"], check=False)
    m = re.search(r"minimum size: (\d+) by (\d+)", done.stdout.decode("utf-8", errors="replace"))
    return (int(m.group(1)), int(m.group(2))) if m else None


def activate(display, wid):
    _run(display, ["xdotool", "windowactivate", "--sync", str(wid)], check=False)


def click(display, wid, x, y):
    """A user's click at (x, y) inside the window."""
    activate(display, wid)
    _run(display, ["xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1"])


def minimize(display, wid):
    _run(display, ["xdotool", "windowminimize", str(wid)])


def resize(display, wid, width, height):
    _run(display, ["xdotool", "windowsize", str(wid), str(width), str(height)])


def move(display, wid, x, y):
    _run(display, ["xdotool", "windowmove", str(wid), str(x), str(y)])


FOCUS_WAIT_S = 5


def focus(display, wid):
    """Activates wid and waits until the window manager says it has the focus, so
    that keys a user types next reach it. False if it never gets it."""
    deadline = time.monotonic() + FOCUS_WAIT_S
    while True:
        activate(display, wid)
        if active_window(display) == wid:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.2)


def _key_to(display, wid, keys):
    """keys typed once wid has the focus. Raises if it never gets it, as the keys would then
    reach another window or none."""
    if not focus(display, wid):
        raise RuntimeError(f"window {wid:#x} did not get the focus within {FOCUS_WAIT_S} s "
                           f"(the active window is {active_window(display)})")
    _run(display, ["xdotool", "key", "--clearmodifiers", keys])


def close_like_user(display, wid):
    """Alt+F4 on the focused window: the window manager asks it to close (WM_DELETE_WINDOW)."""
    _key_to(display, wid, "alt+F4")


def toggle_maximized_like_user(display, wid):
    """Super+Up on the focused window: the window manager maximizes or restores it."""
    _key_to(display, wid, "super+Up")


def screenshot(display, wid, path):
    _run(display, ["import", "-window", str(wid), str(path)])


def active_window(display):
    """The window the window manager says has the focus, or None."""
    done = _run(display, ["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False)
    m = re.search(rb"window id # (0x[0-9a-fA-F]+)", done.stdout)
    return int(m.group(1), 16) if m else None


def colours(path):
    """How many distinct colours a picture holds (1 for a blank window)."""
    done = subprocess.run(["identify", "-format", "%k", str(path)], capture_output=True, timeout=TOOL_WAIT_S)
    try:
        return int(done.stdout.decode().strip())
    except ValueError:
        return 0


class _XImage(ctypes.Structure):
    # The leading members of Xlib's XImage, up to the ones a pixel read needs.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def icon_pixels(display, wid):
    """The icon the window hands the window manager (its WM_HINTS icon pixmap) as (width, height,
    0xRRGGBB per pixel, rows top to bottom); None when it has none."""
    hints = _run(display, ["xprop", "-id", str(wid), "WM_HINTS"], check=False).stdout
    m = re.search(rb"bitmap id # to use for icon: (0x[0-9a-fA-F]+)", hints)
    if not m:
        return None
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetImage.restype = ctypes.POINTER(_XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f"cannot open the display {display}")
    try:
        pixmap = int(m.group(1), 16)
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not x11.XGetGeometry(dpy, pixmap, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                                ctypes.byref(width), ctypes.byref(height), ctypes.byref(border),
                                ctypes.byref(depth)):
            return None
        z_pixmap, all_planes = 2, (1 << 64) - 1
        image = x11.XGetImage(dpy, pixmap, 0, 0, width.value, height.value, all_planes, z_pixmap)
        if not image:
            return None
        img = image.contents
        if img.bits_per_pixel != 32 or img.byte_order != 0:  # LSBFirst 32-bit pixels, as Xvfb keeps them
            raise RuntimeError(f"an icon image of {img.bits_per_pixel}-bit pixels, byte order {img.byte_order}")
        raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        pixels = []
        for row in range(img.height):
            line = raw[row * img.bytes_per_line:row * img.bytes_per_line + img.width * 4]
            pixels.extend(int.from_bytes(line[i:i + 4], "little") & 0xFFFFFF for i in range(0, len(line), 4))
        size = (img.width, img.height)
        x11.XFree(img.data)
        x11.XFree(image)
        return size[0], size[1], pixels
    finally:
        x11.XCloseDisplay(dpy)
