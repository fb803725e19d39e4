#!/usr/bin/env python3
"""Draws the pictures of the agent's pages and writes them as GIF files into the document tree.

Run from anywhere: python3 resources/make_images.py. The output is deterministic, so the
committed images change only when this script does.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "html")
EXTENSION = os.path.join(ROOT, "QDX")

# A 5x7 pixel font, enough for the words the pictures carry.
FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    " ": ["00000"] * 7,
}


class Canvas:
    """An indexed-colour picture: a palette of RGB triples and one palette index per pixel."""

    def __init__(self, width, height, palette, fill=0):
        self.width = width
        self.height = height
        self.palette = palette
        self.pixels = [fill] * (width * height)

    def put(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y * self.width + x] = colour

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.put(x, y, colour)

    def disc(self, cx, cy, radius, colour):
        for y in range(self.height):
            for x in range(self.width):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= radius * radius:
                    self.put(x, y, colour)

    def line(self, points, colour, thickness=1):
        for (x0, y0), (x1, y1) in zip(points, points[1:]):
            steps = max(abs(x1 - x0), abs(y1 - y0)) * 4 or 1
            for i in range(steps + 1):
                x = x0 + (x1 - x0) * i / steps
                y = y0 + (y1 - y0) * i / steps
                for dy in range(thickness):
                    for dx in range(thickness):
                        self.put(int(x) + dx, int(y) + dy, colour)

    def text(self, x, y, words, colour, scale=1):
        for ch in words:
            glyph = FONT[ch]
            for row, bits in enumerate(glyph):
                for col, bit in enumerate(bits):
                    if bit == "1":
                        self.rect(x + col * scale, y + row * scale,
                                  x + (col + 1) * scale, y + (row + 1) * scale, colour)
            x += 6 * scale
        return x

    @staticmethod
    def text_width(words, scale=1):
        return len(words) * 6 * scale - scale


def lzw_literal(indices, min_code_size):
    """LZW data made of literal codes only, with a clear code before the table would grow the
    code width: larger than real compression, but valid for every decoder and tiny here."""
    clear = 1 << min_code_size
    end = clear + 1
    width = min_code_size + 1
    # After a clear, each literal adds one table entry; the width grows at 1 << width entries.
    run = (1 << width) - clear - 2
    codes = []
    for start in range(0, len(indices), run):
        codes.append(clear)
        codes.extend(indices[start:start + run])
    codes.append(end)
    out = bytearray()
    acc = 0
    bits = 0
    for code in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif_bytes(canvas, transparent=None):
    size_bits = 1
    while (1 << size_bits) < len(canvas.palette):
        size_bits += 1
    table = list(canvas.palette) + [(0, 0, 0)] * ((1 << size_bits) - len(canvas.palette))
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", canvas.width, canvas.height, 0x80 | (size_bits - 1), 0, 0)
    for r, g, b in table:
        data += bytes((r, g, b))
    if transparent is not None:
        data += bytes((0x21, 0xF9, 4, 1, 0, 0, transparent, 0))
    data += b"\x2c" + struct.pack("<HHHHB", 0, 0, canvas.width, canvas.height, 0)
    min_code_size = max(2, size_bits)
    data.append(min_code_size)
    stream = lzw_literal(canvas.pixels, min_code_size)
    for start in range(0, len(stream), 255):
        block = stream[start:start + 255]
        data.append(len(block))
        data += block
    data += b"\x00\x3b"
    return bytes(data)


def write(path, canvas, transparent=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(gif_bytes(canvas, transparent))


NAVY = (0, 64, 102)
TEAL = (0, 102, 153)
WHITE = (255, 255, 255)
MIST = (236, 242, 247)
PALE = (246, 249, 251)
GREEN = (46, 160, 67)
RED = (207, 34, 46)
SKY = (140, 200, 235)


def banner():
    """webhead.gif: the maker's banner, a navy band with the maker's name above a light rule."""
    c = Canvas(468, 48, [NAVY, TEAL, WHITE, SKY])
    c.rect(0, 40, 468, 42, 3)
    c.rect(0, 42, 468, 48, 1)
    c.disc(22, 21, 13, 3)
    c.disc(22, 21, 8, 0)
    c.text(46, 11, "NORVAK", 2, scale=2)
    return c


def background():
    """webbum.gif: a light tile for the page background, one faint line in sixteen."""
    c = Canvas(16, 16, [PALE, MIST])
    c.rect(0, 15, 16, 16, 1)
    return c


def product_logo(words, mark):
    """nvkdiag.gif and nvkqdxag.gif: a mark and the product's name in navy on white."""
    width = 30 + Canvas.text_width(words, 2) + 8
    c = Canvas(width, 32, [WHITE, NAVY, TEAL, SKY])
    mark(c)
    c.text(30, 9, words, 1, scale=2)
    return c


def diagnostics_mark(c):
    c.rect(3, 6, 23, 22, 2)
    c.rect(5, 8, 21, 20, 0)
    c.line([(6, 15), (10, 15), (12, 10), (15, 19), (17, 13), (20, 13)], 1)
    c.rect(9, 23, 17, 26, 2)


def agent_mark(c):
    c.disc(13, 16, 11, 2)
    c.disc(13, 16, 7, 0)
    c.disc(13, 16, 3, 1)
    c.rect(12, 1, 15, 6, 3)


def status_icon(colour, strokes):
    c = Canvas(16, 16, [WHITE, colour, WHITE])
    c.disc(8, 8, 7.5, 1)
    c.line(strokes, 2, thickness=2)
    return c


def spacer():
    return Canvas(1, 1, [WHITE, (0, 0, 0)])


NORVAK_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Norvak</title>
<link rel="stylesheet" href="/QDX/nvkqdx.css">
</head>
<body class="plain">
<main class="sheet">
<img src="/webhead.gif" alt="Norvak">
<h1>Norvak</h1>
<p>This machine is managed with Norvak remote diagnostics.</p>
<p><a href="/QDX">Open the remote diagnostics pages</a></p>
</main>
</body>
</html>
"""


def main():
    write(os.path.join(ROOT, "webhead.gif"), banner())
    write(os.path.join(ROOT, "webbum.gif"), background())
    write(os.path.join(EXTENSION, "nvkdiag.gif"), product_logo("TESSARA", diagnostics_mark))
    write(os.path.join(EXTENSION, "nvkqdxag.gif"), product_logo("QUILLON", agent_mark))
    write(os.path.join(EXTENSION, "Transpnt.GIF"), spacer(), transparent=0)
    write(os.path.join(EXTENSION, "OK.GIF"), status_icon(GREEN, [(4, 8), (7, 11), (12, 4)]))
    failed = status_icon(RED, [(5, 5), (10, 10)])
    failed.line([(10, 5), (5, 10)], 2, thickness=2)
    write(os.path.join(EXTENSION, "Failed.GIF"), failed)
    with open(os.path.join(ROOT, "norvak.htm"), "w", encoding="utf-8") as out:
        out.write(NORVAK_PAGE)


if __name__ == "__main__":
    main()
