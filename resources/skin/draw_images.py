#!/usr/bin/env python3
"""Draws the installer skin's images (resources/skin/img/*.png) and the window icon
(resources/icons/quorvas.png).

Only the Python 3 standard library is used: shapes are signed distance functions, filled with
one pixel of antialiasing, composited in premultiplied RGBA and written by a small PNG encoder
(zlib + struct). The PNGs are committed; the build never runs this script.

    python3 resources/skin/draw_images.py          # rewrites every image
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
IMG_DIR = os.path.join(HERE, "img")
ICON_PATH = os.path.join(HERE, "..", "icons", "quorvas.png")

# ---- palette ----
BLUE = (0x00, 0x80, 0xFF)
GREY = (0x85, 0x85, 0x85)
WHITE = (0xFF, 0xFF, 0xFF)


def hexrgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


# ---- canvas ----
class Canvas:
    """Premultiplied RGBA floats, 0..1."""

    def __init__(self, w, h, bg=None):
        self.w, self.h = w, h
        if bg is None:
            self.px = [0.0] * (w * h * 4)
        else:
            r, g, b = (c / 255.0 for c in bg[:3])
            a = bg[3] / 255.0 if len(bg) > 3 else 1.0
            self.px = [r * a, g * a, b * a, a] * (w * h)

    def fill(self, sdf, color, alpha=1.0, bbox=None, soft=0.0):
        """Fills where sdf(x, y) < 0. color is an (r,g,b) tuple or a function (x, y) -> (r,g,b).
        soft > 0 widens the edge into a blur of that many pixels (for shadows)."""
        if bbox is None:
            bbox = (0, 0, self.w, self.h)
        x0, y0, x1, y1 = (int(math.floor(bbox[0])), int(math.floor(bbox[1])),
                          int(math.ceil(bbox[2])), int(math.ceil(bbox[3])))
        x0, y0 = max(0, x0), max(0, y0)
        x1, y1 = min(self.w, x1), min(self.h, y1)
        px = self.px
        const = None if callable(color) else tuple(c / 255.0 for c in color)
        edge = max(1.0, soft * 2.0)
        for y in range(y0, y1):
            cy = y + 0.5
            row = y * self.w
            for x in range(x0, x1):
                cx = x + 0.5
                d = sdf(cx, cy)
                cov = 0.5 - d / edge
                if cov <= 0.0:
                    continue
                if cov > 1.0:
                    cov = 1.0
                if soft:
                    cov = cov * cov * (3 - 2 * cov)
                a = cov * alpha
                if const is None:
                    c = color(cx, cy)
                    r, g, b = c[0] / 255.0, c[1] / 255.0, c[2] / 255.0
                else:
                    r, g, b = const
                i = (row + x) * 4
                k = 1.0 - a
                px[i] = r * a + px[i] * k
                px[i + 1] = g * a + px[i + 1] * k
                px[i + 2] = b * a + px[i + 2] * k
                px[i + 3] = a + px[i + 3] * k

    def clear_outside(self, sdf):
        """Makes everything outside sdf transparent (antialiased), e.g. rounded picture corners."""
        px = self.px
        for y in range(self.h):
            for x in range(self.w):
                d = sdf(x + 0.5, y + 0.5)
                cov = 0.5 - d
                if cov >= 1.0:
                    continue
                cov = max(0.0, cov)
                i = (y * self.w + x) * 4
                for k in range(4):
                    px[i + k] *= cov

    def save(self, path):
        raw = bytearray()
        px = self.px
        for y in range(self.h):
            raw.append(0)
            for x in range(self.w):
                i = (y * self.w + x) * 4
                a = px[i + 3]
                if a <= 0.0:
                    raw.extend(b"\0\0\0\0")
                    continue
                out = []
                for k in range(3):
                    out.append(int(round(min(1.0, px[i + k] / a) * 255)))
                out.append(int(round(min(1.0, a) * 255)))
                raw.extend(bytes(out))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        png += chunk(b"IEND", b"")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)


# ---- signed distance functions ----
def rrect(x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2.0, (y0 + y1) / 2.0
    hw, hh = (x1 - x0) / 2.0 - r, (y1 - y0) / 2.0 - r

    def f(x, y):
        qx = abs(x - cx) - hw
        qy = abs(y - cy) - hh
        ox, oy = max(qx, 0.0), max(qy, 0.0)
        return math.hypot(ox, oy) + min(max(qx, qy), 0.0) - r
    return f


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - width / 2.0


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy
    t = 0.0 if ll == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / ll))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def polyline(points, width):
    segs = list(zip(points, points[1:]))

    def f(x, y):
        return min(segment_distance(x, y, a[0], a[1], b[0], b[1]) for a, b in segs) - width / 2.0
    return f


def strokes(lines, width):
    """A union of polylines of one width."""
    segs = []
    for pts in lines:
        segs.extend(zip(pts, pts[1:]))

    def f(x, y):
        return min(segment_distance(x, y, a[0], a[1], b[0], b[1]) for a, b in segs) - width / 2.0
    return f


def convex(points):
    """A convex polygon, points in clockwise order on screen (y down)."""
    edges = []
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        nx, ny = by - ay, -(bx - ax)
        ln = math.hypot(nx, ny)
        edges.append((ax, ay, nx / ln, ny / ln))

    def f(x, y):
        return max((x - ax) * nx + (y - ay) * ny for ax, ay, nx, ny in edges)
    return f


def union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


def subtract(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def arc_points(cx, cy, rx, ry, a0, a1, steps=14):
    """Points of an elliptic arc from angle a0 to a1 (degrees, 0 = right, 90 = down)."""
    pts = []
    for i in range(steps + 1):
        a = math.radians(a0 + (a1 - a0) * i / steps)
        pts.append((cx + rx * math.cos(a), cy + ry * math.sin(a)))
    return pts


# ---- gradients ----
def vgrad(y0, y1, c0, c1):
    return lambda x, y: mix(c0, c1, (y - y0) / float(y1 - y0))


def dgrad(x0, y0, x1, y1, c0, c1):
    dx, dy = x1 - x0, y1 - y0
    ll = dx * dx + dy * dy
    return lambda x, y: mix(c0, c1, ((x - x0) * dx + (y - y0) * dy) / ll)


# ---- the wordmark: a small stroke alphabet on a unit cell (x 0..1 of the letter width, y 0..1
# of the cap height) ----
def _letter(ch):
    if ch == "O":
        return [arc_points(0.5, 0.5, 0.5, 0.5, 0, 360, 28)]
    if ch == "Q":
        return [arc_points(0.5, 0.5, 0.5, 0.5, 0, 360, 28), [(0.62, 0.72), (1.02, 1.08)]]
    if ch == "U":
        return [[(0.0, 0.0), (0.0, 0.55)] + arc_points(0.5, 0.55, 0.5, 0.45, 180, 0, 14) + [(1.0, 0.0)]]
    if ch == "R":
        return [[(0.0, 1.0), (0.0, 0.0), (0.55, 0.0)] + arc_points(0.55, 0.26, 0.4, 0.26, -90, 90, 10)
                + [(0.0, 0.52)], [(0.45, 0.52), (0.98, 1.0)]]
    if ch == "V":
        return [[(0.0, 0.0), (0.5, 1.0), (1.0, 0.0)]]
    if ch == "A":
        return [[(0.0, 1.0), (0.5, 0.0), (1.0, 1.0)], [(0.22, 0.66), (0.78, 0.66)]]
    if ch == "S":
        top = arc_points(0.5, 0.26, 0.46, 0.26, -30, -270, 16)
        bottom = arc_points(0.5, 0.74, 0.5, 0.26, -90, 150, 16)
        return [top + bottom]
    raise ValueError(ch)


def wordmark(text, x, y, cap, letter_w, gap, width):
    lines = []
    pos = x
    for ch in text:
        for pts in _letter(ch):
            lines.append([(pos + px * letter_w, y + py * cap) for px, py in pts])
        pos += letter_w + gap
    return strokes(lines, width), pos - gap


# ---- the brand mark: a blue rounded square holding a white fruit with a leaf, standing on a
# stack of two bars ----
def draw_mark(cv, x, y, size, shadow=False):
    s = size / 100.0
    r = 22 * s
    if shadow:
        cv.fill(rrect(x + 4 * s, y + 8 * s, x + size - 4 * s, y + size + 2 * s, r), (0, 0x50, 0xC0),
                alpha=0.28, soft=5 * s, bbox=(x - 10 * s, y - 4 * s, x + size + 10 * s, y + size + 16 * s))
    cv.fill(rrect(x, y, x + size, y + size, r),
            dgrad(x, y, x + size, y + size, hexrgb("#3AA8FF"), hexrgb("#0068E8")),
            bbox=(x - 1, y - 1, x + size + 1, y + size + 1))
    # fruit
    cx, cy = x + 50 * s, y + 46 * s
    cv.fill(circle(cx, cy, 22 * s), WHITE, bbox=(cx - 24 * s, cy - 24 * s, cx + 24 * s, cy + 24 * s))
    # leaf
    leaf = convex([(x + 50 * s, y + 24 * s), (x + 62 * s, y + 12 * s), (x + 70 * s, y + 14 * s),
                   (x + 62 * s, y + 24 * s)])
    cv.fill(lambda px, py: leaf(px, py) - 1.2 * s, hexrgb("#9ED8FF"),
            bbox=(x + 46 * s, y + 8 * s, x + 74 * s, y + 28 * s))
    # the fruit's highlight cut, a small blue crescent
    cv.fill(subtract(circle(cx, cy, 13 * s), circle(cx + 5 * s, cy - 5 * s, 13 * s)),
            hexrgb("#4AA8FF"), bbox=(cx - 16 * s, cy - 16 * s, cx + 16 * s, cy + 16 * s))
    # stack bars
    cv.fill(rrect(x + 24 * s, y + 74 * s, x + 76 * s, y + 80 * s, 3 * s), WHITE, alpha=0.95,
            bbox=(x + 20 * s, y + 70 * s, x + 80 * s, y + 84 * s))
    cv.fill(rrect(x + 32 * s, y + 84 * s, x + 68 * s, y + 89 * s, 2.5 * s), WHITE, alpha=0.7,
            bbox=(x + 28 * s, y + 80 * s, x + 72 * s, y + 93 * s))


# ---- window backgrounds ----
def background(w, h, head):
    """White with a soft blue wash at the top and two faint circles at the upper right."""
    cv = Canvas(w, h, WHITE + (255,))
    cv.fill(lambda x, y: -1.0, vgrad(0, head, hexrgb("#E6F2FF"), WHITE), bbox=(0, 0, w, head))
    cv.fill(circle(w - 40, -30, 150), hexrgb("#CFE6FF"), alpha=0.35, bbox=(w - 200, 0, w, 130))
    cv.fill(circle(w - 150, 10, 70), hexrgb("#D9ECFF"), alpha=0.35, bbox=(w - 230, 0, w - 70, 90))
    return cv


def bkg_main():
    background(664, 480, 240).save(os.path.join(IMG_DIR, "bkg_main.png"))


def bkg_custom_install():
    cv = background(664, 580, 240)
    # the options area below the start row: a pale panel with a hairline on top
    top = 435
    cv.fill(lambda x, y: -1.0, hexrgb("#F7F9FC"), bbox=(0, top, 664, 580))
    cv.fill(lambda x, y: -1.0, hexrgb("#E8ECF2"), bbox=(32, top, 632, top + 1))
    cv.save(os.path.join(IMG_DIR, "bkg_custom_install.png"))


def sdk_bkg():
    background(606, 412, 200).save(os.path.join(IMG_DIR, "sdk_bkg.png"))


# ---- logos ----
def zvk_title():
    cv = Canvas(88, 16)
    draw_mark(cv, 0, 0, 16)
    f, _ = wordmark("QUORVAS", 22, 3.5, 9, 7, 2.6, 1.5)
    cv.fill(f, hexrgb("#2B2F36"), bbox=(20, 0, 88, 16))
    cv.save(os.path.join(IMG_DIR, "zvk_title.png"))


def zvk():
    cv = Canvas(120, 160)
    draw_mark(cv, 14, 10, 92, shadow=True)
    f, end = wordmark("QUORVAS", 0, 0, 12, 9.5, 3.4, 2.0)
    off = (120 - end) / 2.0
    f2, _ = wordmark("QUORVAS", off, 128, 12, 9.5, 3.4, 2.0)
    cv.fill(f2, hexrgb("#2B2F36"), bbox=(0, 122, 120, 146))
    cv.save(os.path.join(IMG_DIR, "zvk.png"))


def sdk_zvk():
    cv = Canvas(104, 104)
    draw_mark(cv, 6, 4, 92, shadow=True)
    cv.save(os.path.join(IMG_DIR, "sdk_zvk.png"))


def app_logo():
    """The stand-in picture of the app being installed: an orange tile with a play sign."""
    cv = Canvas(104, 104)
    cv.fill(rrect(10, 14, 94, 100, 20), (0xC0, 0x50, 0x00), alpha=0.25, soft=5, bbox=(0, 0, 104, 104))
    cv.fill(rrect(6, 4, 98, 96, 22), dgrad(6, 4, 98, 96, hexrgb("#FFB457"), hexrgb("#FF6A3D")),
            bbox=(4, 2, 100, 98))
    tri = convex([(42, 30), (72, 50), (42, 70)])
    cv.fill(lambda x, y: tri(x, y) - 3, WHITE, bbox=(36, 24, 78, 76))
    cv.save(os.path.join(IMG_DIR, "app_logo.png"))


def sdk_app_bkg():
    """The plate behind the app icon of the SDK window: a soft blue halo."""
    cv = Canvas(136, 136)
    cv.fill(circle(68, 68, 58), hexrgb("#DCEBFF"), alpha=0.55, soft=10)
    cv.fill(circle(68, 68, 56), hexrgb("#EEF5FF"), alpha=0.9)
    cv.save(os.path.join(IMG_DIR, "sdk_app_bkg.png"))


def icon():
    cv = Canvas(48, 48)
    draw_mark(cv, 1, 1, 46)
    cv.save(ICON_PATH)


# ---- buttons ----
def pill_button(name, w, h, top, bottom, r=6, border=None, glyph=None):
    cv = Canvas(w, h)
    if border is not None:
        cv.fill(rrect(0, 0, w, h, r), border)
        cv.fill(rrect(1, 1, w - 1, h - 1, r - 1), vgrad(0, h, top, bottom))
    else:
        cv.fill(rrect(0, 0, w, h, r), vgrad(0, h, top, bottom))
    if glyph:
        glyph(cv)
    cv.save(os.path.join(IMG_DIR, name))


def download_glyph(color, alpha=1.0):
    def draw(cv):
        cx, cy = 36, 21
        arrow = strokes([[(cx, cy - 8), (cx, cy + 3)], [(cx - 5, cy - 2), (cx, cy + 3), (cx + 5, cy - 2)],
                         [(cx - 7, cy + 8), (cx + 7, cy + 8)]], 2.2)
        cv.fill(arrow, color, alpha=alpha, bbox=(cx - 10, cy - 11, cx + 10, cy + 11))
    return draw


def buttons():
    blue_top, blue_bottom = hexrgb("#1A8FFF"), hexrgb("#0077F2")
    hover_top, hover_bottom = hexrgb("#47A6FF"), hexrgb("#1A8AFF")
    grey = hexrgb("#E3E6EB")
    for prefix, w, h, r in (("main_btn", 148, 42, 6), ("sdk_confirm_btn", 128, 40, 6),
                            ("box_confirm_btn", 112, 40, 6)):
        pill_button(prefix + "_normal.png", w, h, blue_top, blue_bottom, r)
        pill_button(prefix + "_hover.png", w, h, hover_top, hover_bottom, r)
        if prefix != "box_confirm_btn":
            pill_button(prefix + "_disable.png", w, h, grey, grey, r)
    pill_button("main_app_btn_normal.png", 148, 42, blue_top, blue_bottom, 6, glyph=download_glyph(WHITE))
    pill_button("main_app_btn_hover.png", 148, 42, hover_top, hover_bottom, 6, glyph=download_glyph(WHITE))
    pill_button("main_app_btn_disable.png", 148, 42, grey, grey, 6,
                glyph=download_glyph(hexrgb("#A9A9A9")))
    # secondary buttons: white with a grey hairline
    for prefix, w, h in (("sdk_cancel_btn", 128, 40), ("box_cancel_btn", 112, 40)):
        pill_button(prefix + "_normal.png", w, h, WHITE, WHITE, 6, border=hexrgb("#D3D8E0"))
        pill_button(prefix + "_hover.png", w, h, hexrgb("#F3F7FD"), hexrgb("#F3F7FD"), 6,
                    border=hexrgb("#9CC8FF"))
    pill_button("box_btn_disable.png", 112, 40, grey, grey, 6)
    # browse: white with a blue hairline
    pill_button("browse_btn_normal.png", 72, 28, WHITE, WHITE, 4, border=hexrgb("#8FC3FF"))
    pill_button("browse_btn_hover.png", 72, 28, hexrgb("#EAF4FF"), hexrgb("#EAF4FF"), 4, border=BLUE)


def edit_field():
    cv = Canvas(600, 32)
    cv.fill(rrect(0, 0, 600, 32, 4), hexrgb("#D9DEE5"))
    cv.fill(rrect(1, 1, 599, 31, 3), hexrgb("#FBFCFD"))
    cv.save(os.path.join(IMG_DIR, "custom_install_edit.png"))


# ---- small glyphs ----
def close_and_mini():
    for name, color, bg in (("close_btn_normal.png", hexrgb("#8C8C8C"), None),
                            ("close_btn_hover.png", hexrgb("#FFFFFF"), hexrgb("#F0454F")),
                            ("mini_btn_normal.png", hexrgb("#8C8C8C"), None),
                            ("mini_btn_hover.png", hexrgb("#1F1F1F"), hexrgb("#E3E7ED"))):
        cv = Canvas(16, 16)
        if bg:
            cv.fill(rrect(0, 0, 16, 16, 3), bg)
        if name.startswith("close"):
            cv.fill(strokes([[(4.5, 4.5), (11.5, 11.5)], [(11.5, 4.5), (4.5, 11.5)]], 1.5), color)
        else:
            cv.fill(strokes([[(4, 8.5), (12, 8.5)]], 1.5), color)
        cv.save(os.path.join(IMG_DIR, name))


def expand_arrows():
    down = [(3, 4.5), (6, 7.5), (9, 4.5)]
    up = [(3, 7.5), (6, 4.5), (9, 7.5)]
    for name, pts, color in (("expand_down_btn_normal.png", down, GREY),
                             ("expand_down_btn_hover.png", down, BLUE),
                             ("expand_up_btn_normal.png", up, GREY),
                             ("expand_up_btn_hover.png", up, BLUE)):
        cv = Canvas(12, 12)
        cv.fill(polyline(pts, 1.5), color)
        cv.save(os.path.join(IMG_DIR, name))


def check_box(cv, selected, hover=False):
    if selected:
        cv.fill(rrect(1, 1, 15, 15, 3), BLUE, bbox=(0, 0, 16, 16))
        cv.fill(polyline([(4.3, 8.2), (6.9, 10.8), (11.7, 5.6)], 1.7), WHITE, bbox=(2, 3, 14, 13))
    else:
        cv.fill(rrect(1, 1, 15, 15, 3), BLUE if hover else hexrgb("#B8BFC9"), bbox=(0, 0, 16, 16))
        cv.fill(rrect(2, 2, 14, 14, 2), WHITE, bbox=(0, 0, 16, 16))


def options():
    # the labelled options of the custom card: a box at the left of a 150 x 16 strip whose rest
    # is left to the option's text
    for name, selected in (("normal_opt.png", False), ("select_opt.png", True)):
        cv = Canvas(150, 16)
        check_box(cv, selected)
        cv.save(os.path.join(IMG_DIR, name))
    # the bare boxes of authorize_option and diagnosis_option
    for name, selected, hover in (("check_normal.png", False, False), ("check_hover.png", False, True),
                                  ("check_select.png", True, False)):
        cv = Canvas(16, 16)
        check_box(cv, selected, hover)
        cv.save(os.path.join(IMG_DIR, name))


def carousel_dots():
    cv = Canvas(12, 12)
    cv.fill(circle(6, 6, 4), BLUE)
    cv.save(os.path.join(IMG_DIR, "carousel_enable_btn.png"))
    cv = Canvas(12, 12)
    cv.fill(circle(6, 6, 4), hexrgb("#D3D9E2"))
    cv.save(os.path.join(IMG_DIR, "carousel_disable_btn.png"))


def feedback_icon():
    cv = Canvas(17, 17)
    bubble = union(rrect(1.5, 2, 15.5, 12.5, 3.5), convex([(4.5, 11), (8, 11), (4.5, 15)]))
    cv.fill(bubble, BLUE)
    for cx in (5.2, 8.5, 11.8):
        cv.fill(circle(cx, 7.3, 1.15), WHITE, bbox=(cx - 2, 5, cx + 2, 10))
    cv.save(os.path.join(IMG_DIR, "feedback_icon.png"))


# ---- carousel pictures (600 x 260, rounded, transparent outside the corners) ----
CW, CH = 600, 260


def text_lines(cv, x, y):
    """Placeholder headline and two lines of copy, in white."""
    cv.fill(rrect(x, y, x + 190, y + 16, 8), WHITE, alpha=0.95, bbox=(x - 1, y - 1, x + 192, y + 18))
    cv.fill(rrect(x, y + 32, x + 150, y + 42, 5), WHITE, alpha=0.6, bbox=(x - 1, y + 30, x + 152, y + 44))
    cv.fill(rrect(x, y + 52, x + 120, y + 62, 5), WHITE, alpha=0.6, bbox=(x - 1, y + 50, x + 122, y + 64))
    cv.fill(rrect(x, y + 90, x + 96, y + 122, 16), WHITE, bbox=(x - 1, y + 88, x + 98, y + 124))


def bubbles(cv, seed_color, spots):
    for cx, cy, r, a in spots:
        cv.fill(circle(cx, cy, r), seed_color, alpha=a, bbox=(cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1))


def carousel(index, c0, c1, accent, scene):
    cv = Canvas(CW, CH)
    cv.fill(lambda x, y: -1.0, dgrad(0, 0, CW, CH, c0, c1))
    bubbles(cv, WHITE, [(520, 30, 90, 0.10), (560, 230, 60, 0.08), (90, 240, 70, 0.07), (300, -20, 50, 0.06)])
    text_lines(cv, 48, 70)
    cv.fill(rrect(60, 168, 132, 176, 4), accent, alpha=0.9, bbox=(58, 166, 134, 178))
    scene(cv)
    cv.clear_outside(rrect(0, 0, CW, CH, 8))
    cv.save(os.path.join(IMG_DIR, "carousel_%d.png" % index))


def scene_devices(cv):
    # a monitor with a phone in front of it
    cv.fill(rrect(300, 52, 540, 200, 10), (0, 0x30, 0x80), alpha=0.25, soft=8, bbox=(280, 40, 560, 225))
    cv.fill(rrect(296, 44, 536, 192, 10), WHITE, bbox=(294, 42, 538, 194))
    cv.fill(rrect(306, 54, 526, 178, 6), hexrgb("#E8F2FF"), bbox=(304, 52, 528, 180))
    cv.fill(rrect(396, 192, 436, 214, 2), hexrgb("#DDE8F7"), bbox=(394, 190, 438, 216))
    cv.fill(rrect(370, 212, 462, 220, 4), WHITE, bbox=(368, 210, 464, 222))
    for i in range(3):
        for j in range(2):
            x, y = 322 + i * 52, 70 + j * 52
            cv.fill(rrect(x, y, x + 40, y + 40, 9), [hexrgb("#4DA3FF"), hexrgb("#FFB457"), hexrgb("#6BD49A")][(i + j) % 3],
                    bbox=(x - 1, y - 1, x + 41, y + 41))
    cv.fill(rrect(472, 96, 548, 236, 12), (0, 0x30, 0x80), alpha=0.3, soft=6, bbox=(460, 88, 560, 248))
    cv.fill(rrect(468, 88, 540, 228, 12), hexrgb("#1F2633"), bbox=(466, 86, 542, 230))
    cv.fill(rrect(473, 96, 535, 220, 8), hexrgb("#F4F8FF"), bbox=(471, 94, 537, 222))
    cv.fill(rrect(481, 108, 527, 136, 6), hexrgb("#0080FF"), bbox=(479, 106, 529, 138))
    for k in range(3):
        cv.fill(rrect(481, 146 + k * 18, 527 - k * 10, 154 + k * 18, 4), hexrgb("#C9D9EE"),
                bbox=(479, 144 + k * 18, 529, 156 + k * 18))


def scene_game(cv):
    cx, cy = 430, 130
    pad = union(rrect(cx - 96, cy - 44, cx + 96, cy + 40, 40), circle(cx - 62, cy + 26, 36),
                circle(cx + 62, cy + 26, 36))
    cv.fill(lambda x, y: pad(x - 4, y - 10), (0x30, 0x10, 0x80), alpha=0.3, soft=8, bbox=(300, 60, 580, 230))
    cv.fill(pad, WHITE, bbox=(320, 70, 540, 200))
    cv.fill(union(rrect(cx - 70, cy - 6, cx - 30, cy + 6, 3), rrect(cx - 56, cy - 20, cx - 44, cy + 20, 3)),
            hexrgb("#6A4CE0"), bbox=(cx - 74, cy - 24, cx - 26, cy + 24))
    for dx, dy, col in ((48, -12, "#FF6A8A"), (66, 4, "#FFB457"), (48, 20, "#4DA3FF"), (30, 4, "#6BD49A")):
        cv.fill(circle(cx + dx, cy + dy, 8), hexrgb(col), bbox=(cx + dx - 10, cy + dy - 10, cx + dx + 10, cy + dy + 10))
    for sx, sy, r in ((330, 52, 7), (560, 70, 5), (520, 210, 6)):
        star = convex([(sx, sy - r * 1.8), (sx + r * 0.5, sy - r * 0.5), (sx + r * 1.8, sy),
                       (sx + r * 0.5, sy + r * 0.5), (sx, sy + r * 1.8), (sx - r * 0.5, sy + r * 0.5),
                       (sx - r * 1.8, sy), (sx - r * 0.5, sy - r * 0.5)])
        cv.fill(star, WHITE, alpha=0.9, bbox=(sx - 2 * r, sy - 2 * r, sx + 2 * r, sy + 2 * r))


def scene_apps(cv):
    cv.fill(rrect(390, 30, 500, 250, 16), (0, 0x40, 0x40), alpha=0.3, soft=8, bbox=(370, 20, 520, 262))
    cv.fill(rrect(384, 22, 494, 242, 16), hexrgb("#1F2633"), bbox=(382, 20, 496, 244))
    cv.fill(rrect(390, 32, 488, 232, 10), WHITE, bbox=(388, 30, 490, 234))
    cols = ["#4DA3FF", "#FFB457", "#FF6A8A", "#6BD49A", "#8E7CFF", "#2EC4B6", "#FFD166", "#4DA3FF", "#FF6A8A"]
    for i in range(3):
        for j in range(3):
            x, y = 400 + i * 30, 48 + j * 34
            cv.fill(rrect(x, y, x + 22, y + 22, 6), hexrgb(cols[i * 3 + j]), bbox=(x - 1, y - 1, x + 23, y + 23))
    cv.fill(rrect(400, 160, 478, 168, 4), hexrgb("#DCE6F0"), bbox=(398, 158, 480, 170))
    cv.fill(rrect(400, 176, 460, 184, 4), hexrgb("#DCE6F0"), bbox=(398, 174, 462, 186))
    cv.fill(rrect(400, 200, 478, 220, 10), hexrgb("#00B3A4"), bbox=(398, 198, 480, 222))
    for cx, cy, r, col in ((530, 70, 22, "#FFFFFF"), (340, 190, 16, "#FFFFFF")):
        cv.fill(circle(cx, cy, r), hexrgb(col), alpha=0.9, bbox=(cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1))
    cv.fill(polyline([(521, 70), (528, 77), (540, 63)], 4), hexrgb("#00B3A4"), bbox=(514, 56, 548, 84))
    cv.fill(strokes([[(340, 182), (340, 198)], [(332, 190), (348, 190)]], 4), hexrgb("#00B3A4"),
            bbox=(328, 178, 352, 202))


def scene_cloud(cv):
    cloud = union(circle(400, 130, 46), circle(456, 104, 60), circle(512, 136, 40), rrect(360, 120, 540, 176, 28))
    cv.fill(lambda x, y: cloud(x - 4, y - 10), (0x90, 0x40, 0x00), alpha=0.25, soft=8, bbox=(330, 30, 570, 200))
    cv.fill(cloud, WHITE, bbox=(340, 36, 560, 180))
    cx = 456
    arrow = strokes([[(cx, 90), (cx, 146)], [(cx - 20, 126), (cx, 146), (cx + 20, 126)]], 9)
    cv.fill(arrow, hexrgb("#FF8A3D"), bbox=(cx - 28, 82, cx + 28, 154))
    cv.fill(rrect(380, 206, 532, 216, 5), WHITE, alpha=0.5, bbox=(378, 204, 534, 218))
    cv.fill(rrect(380, 206, 480, 216, 5), WHITE, bbox=(378, 204, 482, 218))


def carousels():
    carousel(0, hexrgb("#2F8BFF"), hexrgb("#74B9FF"), hexrgb("#FFD166"), scene_devices)
    carousel(1, hexrgb("#6A4CE0"), hexrgb("#B08CFF"), hexrgb("#FFD166"), scene_game)
    carousel(2, hexrgb("#0FA89B"), hexrgb("#5ED8C6"), hexrgb("#FFFFFF"), scene_apps)
    carousel(3, hexrgb("#FF7A3D"), hexrgb("#FFB86B"), hexrgb("#FFFFFF"), scene_cloud)


def main():
    os.makedirs(IMG_DIR, exist_ok=True)
    os.makedirs(os.path.dirname(ICON_PATH), exist_ok=True)
    bkg_main()
    bkg_custom_install()
    sdk_bkg()
    zvk_title()
    zvk()
    sdk_zvk()
    app_logo()
    sdk_app_bkg()
    icon()
    buttons()
    edit_field()
    close_and_mini()
    expand_arrows()
    options()
    carousel_dots()
    feedback_icon()
    carousels()


if __name__ == "__main__":
    main()
