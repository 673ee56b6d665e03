#!/usr/bin/python3
"""The screenshot verdicts of tests/guest/screen on drawn screens: the full-screen page passes,
and each way the kiosk screen goes wrong in the field does not."""
import importlib.machinery
import importlib.util
import os
import struct
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("screen", os.path.join(HERE, "screen"))
spec = importlib.util.spec_from_loader("screen", loader)
screen = importlib.util.module_from_spec(spec)
loader.exec_module(screen)

W, H = 1280, 800
PAGE_BG, WHITE, INK = (0xF5, 0xF5, 0xF5), (0xFF, 0xFF, 0xFF), (0x1A, 0x1A, 0x1A)
FIREFOX_BG = (0xF9, 0xF9, 0xFB)  # Firefox's own pages and its empty window


class Canvas:
    def __init__(self, colour, w=W, h=H):
        self.w, self.h = w, h
        self.px = bytearray(bytes(colour) * (w * h))

    def fill(self, x, y, w, h, colour):
        for row in range(max(y, 0), min(y + h, self.h)):
            start = (row * self.w + max(x, 0)) * 3
            self.px[start:start + (min(x + w, self.w) - max(x, 0)) * 3] = bytes(colour) * (min(x + w, self.w) - max(x, 0))

    def image(self):
        return screen.Image(self.w, self.h, bytes(self.px))


def page(w=W, h=H, scale=1.0, cx=None, cy=None, canvas=None):
    """The waiting page as Firefox draws it, at `scale` (the overview shows it smaller)."""
    c = canvas or Canvas(PAGE_BG, w, h)
    cx, cy = cx if cx is not None else w // 2, cy if cy is not None else h // 2
    s = lambda v: int(v * scale)
    if canvas is not None:  # a thumbnail: the page's own background around its content
        c.fill(cx - s(w) // 2, cy - s(h) // 2, s(w), s(h), PAGE_BG)
    c.fill(cx - s(210), cy - s(190), s(420), s(26), INK)  # the title
    c.fill(cx - s(250), cy - s(120), s(500), s(290), WHITE)  # the card
    c.fill(cx - s(110), cy + s(40), s(220), s(30), INK)  # its heading
    return c


def app():
    c = Canvas(screen.APP_RGB)
    c.fill(W // 2 - 200, H // 2 - 20, 400, 40, WHITE)
    return c


class Verdicts(unittest.TestCase):
    def test_screens(self):
        dialog = page()
        dialog.px = bytearray(v * 6 // 10 for v in dialog.px)  # the shell dims all around a dialog
        dialog.fill(W // 2 - 200, H // 2 - 100, 400, 200, (0x30, 0x30, 0x30))
        with_banner = page()
        with_banner.fill(W // 2 - 200, 10, 400, 80, (0x2E, 0x2E, 0x2E))  # a notification
        with_bar = page()
        with_bar.fill(0, 0, W, 40, (0xF0, 0xE0, 0x90))  # a browser notification bar
        firefox_page = Canvas(FIREFOX_BG)  # an error or restore page: centred text on Firefox's colour
        firefox_page.fill(W // 2 - 200, H // 2 - 60, 400, 30, INK)
        firefox_page.fill(W // 2 - 250, H // 2, 500, 20, INK)
        with_top_bar = page()
        with_top_bar.fill(0, 0, W, 27, (0, 0, 0))  # the shell's top bar: maximised, not full-screen
        cases = [
            ("full-screen page", page(), "page", ""),
            ("full-screen page, smaller screen", page(1024, 768), "page", ""),
            ("page with a notification", with_banner, "other", "mostly #f8f8f8"),
            ("page with a browser bar", with_bar, "other", "not the page"),
            ("page under a dialog", dialog, "other", ""),
            ("page in a maximised window", with_top_bar, "other", ""),
            ("overview thumbnail", page(scale=0.6, canvas=Canvas((0x24, 0x24, 0x24))), "other", "thumbnail"),
            ("black screen", Canvas((0, 0, 0)), "other", "a black screen"),
            ("greeter", Canvas((0x30, 0x30, 0x30)), "other", "mostly #383838"),
            ("empty white window", Canvas(WHITE), "other", "not painted yet"),
            ("Firefox's empty window", Canvas(FIREFOX_BG), "other", "not painted yet"),
            ("Firefox's own page, its text in the middle", firefox_page, "other", "not the page"),
            ("measurement app", app(), "app", ""),
        ]
        for name, canvas, kind, words in cases:
            with self.subTest(name):
                got, numbers, text = screen.judge(canvas.image())
                self.assertEqual(got, kind, f"{numbers}: {text}")
                self.assertIn(words, text)


class Files(unittest.TestCase):
    def test_png_round_trip(self):
        original = page(64, 48).image()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "shot.png")
            screen.write_png(original, path)
            again = screen.load(path)
        self.assertEqual((again.width, again.height, again.rgb), (original.width, original.height, original.rgb))

    def test_png_filters(self):
        # PNGs written by other programs use every row filter; each must decode to the same pixels.
        w, h = 5, 4
        rgb = bytes((x * 40 + y * 7 + c * 90) % 256 for y in range(h) for x in range(w) for c in range(3))

        def paeth(a, b, c):
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            return a if pa <= pb and pa <= pc else b if pb <= pc else c

        def encode(kind):
            raw, prev = b"", bytes(w * 3)
            for y in range(h):
                line = rgb[y * w * 3:(y + 1) * w * 3]
                out = bytearray()
                for i, v in enumerate(line):
                    a, b, c = line[i - 3] if i >= 3 else 0, prev[i], prev[i - 3] if i >= 3 else 0
                    pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
                    out.append((v - pred) & 255)
                raw += bytes([kind]) + bytes(out)
                prev = line
            chunk = lambda k, body: struct.pack(">I", len(body)) + k + body + struct.pack(">I", zlib.crc32(k + body))
            return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

        for kind in range(5):
            with self.subTest(filter=kind):
                self.assertEqual(screen.read_png(encode(kind)).rgb, rgb)

    def test_ppm_as_qemu_writes_it(self):
        image = screen.read_ppm(b"P6\n2 1\n255\n" + bytes([1, 2, 3, 4, 5, 6]))
        self.assertEqual((image.width, image.height, image.rgb), (2, 1, bytes([1, 2, 3, 4, 5, 6])))


if __name__ == "__main__":
    unittest.main()
