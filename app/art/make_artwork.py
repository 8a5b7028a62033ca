#!/usr/bin/python3
"""Draws the program's artwork: the tray icons and the pictures of the dialogs and pages.

Run it after changing a drawing; the PNG files it writes beside it are committed and compiled
into the program. Everything is drawn at four times the size and reduced, for smooth edges.
"""
import math
import os

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # supersampling factor

BLUE = (38, 120, 214, 255)
DEEP = (24, 78, 150, 255)
SKY = (214, 233, 252, 255)
SUN = (255, 196, 54, 255)
GREEN = (64, 170, 96, 255)
ORANGE = (240, 140, 40, 255)
WHITE = (255, 255, 255, 255)
GREY = (120, 128, 140, 255)
LIGHT = (232, 236, 242, 255)
INK = (40, 44, 52, 255)


def canvas(w, h):
    return Image.new("RGBA", (w * SS, h * SS), (0, 0, 0, 0))


def done(img, w, h, name):
    img.resize((w, h), Image.LANCZOS).save(os.path.join(HERE, name), optimize=True)


def s(v):
    if isinstance(v, (list, tuple)):
        return [tuple(s(c)) if isinstance(c, tuple) else c * SS for c in v]
    return v * SS


def photo_mark(d, box, frame, mountain):
    """A picture frame with a sun and two hills: the mark of the program."""
    x0, y0, x1, y1 = box
    w, h = x1 - x0, y1 - y0
    d.rounded_rectangle(s(box), radius=s(w * 0.18), fill=frame)
    inner = (x0 + w * 0.14, y0 + h * 0.14, x1 - w * 0.14, y1 - h * 0.14)
    d.rounded_rectangle(s(inner), radius=s(w * 0.08), fill=SKY)
    iw, ih = inner[2] - inner[0], inner[3] - inner[1]
    r = iw * 0.12
    cx, cy = inner[0] + iw * 0.72, inner[1] + ih * 0.28
    d.ellipse(s((cx - r, cy - r, cx + r, cy + r)), fill=SUN)
    base = inner[3]
    d.polygon(s([(inner[0], base), (inner[0] + iw * 0.38, inner[1] + ih * 0.42), (inner[0] + iw * 0.7, base)]),
              fill=mountain)
    d.polygon(s([(inner[0] + iw * 0.4, base), (inner[0] + iw * 0.7, inner[1] + ih * 0.55), (inner[2], base)]),
              fill=DEEP)


def logo():
    img = canvas(128, 128)
    photo_mark(ImageDraw.Draw(img), (4, 4, 124, 124), BLUE, GREEN)
    done(img, 128, 128, "logo_1027.png")


def icon(name, busy):
    size = 64
    img = canvas(size, size)
    d = ImageDraw.Draw(img)
    photo_mark(d, (2, 2, 62, 62), BLUE, GREEN)
    if busy:
        # An orange badge with three dots: still indexing.
        d.ellipse(s((34, 34, 63, 63)), fill=WHITE)
        d.ellipse(s((36, 36, 61, 61)), fill=ORANGE)
        for i in range(3):
            cx = 42 + i * 6.5
            d.ellipse(s((cx - 2.2, 46.3, cx + 2.2, 50.7)), fill=WHITE)
    done(img, size, size, name)


def spinner(name, colour):
    """Twelve spokes fading round the circle; the spinner control turns it."""
    size = 64
    img = canvas(size, size)
    d = ImageDraw.Draw(img)
    c = size / 2
    for i in range(12):
        a = 2 * math.pi * i / 12
        alpha = int(40 + 215 * i / 11)
        r0, r1 = size * 0.22, size * 0.45
        x0, y0 = c + r0 * math.sin(a), c - r0 * math.cos(a)
        x1, y1 = c + r1 * math.sin(a), c - r1 * math.cos(a)
        d.line(s((x0, y0, x1, y1)), fill=colour[:3] + (alpha,), width=s(6))
    done(img, size, size, name)


def phone(d, box, screen=WHITE):
    x0, y0, x1, y1 = box
    d.rounded_rectangle(s(box), radius=s(22), fill=INK)
    d.rounded_rectangle(s((x0 + 10, y0 + 34, x1 - 10, y1 - 40)), radius=s(4), fill=screen)
    d.rounded_rectangle(s(((x0 + x1) / 2 - 22, y0 + 15, (x0 + x1) / 2 + 22, y0 + 20)), radius=s(2), fill=GREY)
    cx = (x0 + x1) / 2
    d.ellipse(s((cx - 12, y1 - 32, cx + 12, y1 - 8)), outline=GREY, width=s(2))


def how_to_import():
    w, h = 300, 480
    img = canvas(w, h)
    d = ImageDraw.Draw(img)
    phone(d, (40, 10, 260, 470))
    sx0, sy0, sx1 = 50, 44, 250
    # The menu: a header and rows, with the Settings button at the bottom.
    d.rectangle(s((sx0, sy0, sx1, sy0 + 36)), fill=BLUE)
    for i in range(7):
        y = sy0 + 52 + i * 38
        d.rounded_rectangle(s((sx0 + 12, y, sx0 + 40, y + 24)), radius=s(4), fill=LIGHT)
        d.rounded_rectangle(s((sx0 + 50, y + 6, sx1 - 20 - (i % 3) * 24, y + 16)), radius=s(4), fill=LIGHT)
    by = 368
    d.rounded_rectangle(s((sx0 + 40, by, sx1 - 40, by + 36)), radius=s(8), fill=ORANGE)
    d.rounded_rectangle(s((sx0 + 62, by + 14, sx1 - 62, by + 22)), radius=s(3), fill=WHITE)
    # A tap on it.
    d.ellipse(s((sx1 - 70, by + 18, sx1 - 40, by + 48)), outline=DEEP, width=s(3))
    done(img, w, h, "how_to_import_1029.png")


def finished():
    w, h = 240, 200
    img = canvas(w, h)
    d = ImageDraw.Draw(img)
    phone(d, (20, 10, 130, 190))
    photo_mark(d, (160, 40, 230, 110), BLUE, GREEN)
    # The link between them and a check mark.
    d.line(s((132, 100, 158, 80)), fill=GREY, width=s(3))
    d.ellipse(s((45, 70, 105, 130)), fill=GREEN)
    d.line(s((60, 100, 72, 113, 92, 86)), fill=WHITE, width=s(7), joint="curve")
    done(img, w, h, "finish_1031.png")


def more_photos(name, flat):
    """The task bar's notification area with the program's icon picked out."""
    w, h = 320, 140
    img = canvas(w, h)
    d = ImageDraw.Draw(img)
    bar = (30, 34, 44, 255) if flat else (52, 70, 96, 255)
    radius = 0 if flat else 10
    d.rounded_rectangle(s((0, 70, w, 130)), radius=s(radius), fill=bar)
    for i in range(5):
        x = 90 + i * 36
        if i == 3:
            d.rounded_rectangle(s((x - 4, 80, x + 32, 120)), radius=s(4), fill=(255, 255, 255, 60))
            photo_mark(d, (x, 84, x + 28, 112), BLUE, GREEN)
        else:
            d.rounded_rectangle(s((x + 4, 90, x + 24, 110)), radius=s(3), fill=(170, 178, 190, 255))
    # The menu that opens above it.
    d.rounded_rectangle(s((170, 6, 310, 64)), radius=s(0 if flat else 6), fill=WHITE, outline=GREY, width=s(1))
    d.rectangle(s((176, 14, 304, 30)), fill=SKY)
    d.rounded_rectangle(s((182, 19, 290, 25)), radius=s(2), fill=DEEP)
    d.rounded_rectangle(s((182, 40, 260, 46)), radius=s(2), fill=LIGHT)
    d.polygon(s([(214, 64), (226, 64), (220, 76)]), fill=WHITE)
    done(img, w, h, name)


if __name__ == "__main__":
    logo()
    icon("icon_ready_101.png", busy=False)
    icon("icon_indexing_103.png", busy=True)
    how_to_import()
    spinner("busy_1030.png", DEEP)
    finished()
    spinner("busy_1036.png", BLUE)
    more_photos("more_photos_1044.png", flat=False)
    more_photos("more_photos_1045.png", flat=True)
