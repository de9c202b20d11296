#!/usr/bin/env python3
"""Compares two X window dumps (xwd) of one window and says where they differ.

Exits 0 when the pixels that differ lie in one band no taller than a line of text and at
least a few glyphs wide; 1 otherwise (no difference at all, or differences all over).
Usage: compare_xwd.py A.xwd B.xwd
"""
import struct
import sys

MAX_BAND_HEIGHT = 60
MIN_BAND_WIDTH = 40
MIN_PIXELS = 150


def read_xwd(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
    if bits_per_pixel != 32:
        sys.exit(f"{path}: {bits_per_pixel} bits a pixel, expected 32")
    start = header_size + ncolors * 12
    rows = [data[start + y * bytes_per_line:start + y * bytes_per_line + width * 4]
            for y in range(height)]
    return width, height, rows


def main():
    wa, ha, a = read_xwd(sys.argv[1])
    wb, hb, b = read_xwd(sys.argv[2])
    if (wa, ha) != (wb, hb):
        print(f"sizes differ: {wa}x{ha} and {wb}x{hb}")
        return 1
    count = 0
    left, top, right, bottom = wa, ha, -1, -1
    for y in range(ha):
        if a[y] == b[y]:
            continue
        for x in range(wa):
            if a[y][x * 4:x * 4 + 3] != b[y][x * 4:x * 4 + 3]:
                count += 1
                left, right = min(left, x), max(right, x)
                top, bottom = min(top, y), max(bottom, y)
    if count == 0:
        print("the pictures are the same")
        return 1
    width, height = right - left + 1, bottom - top + 1
    print(f"{count} pixels differ, in {width}x{height} at ({left}, {top})")
    return 0 if height <= MAX_BAND_HEIGHT and width >= MIN_BAND_WIDTH and count >= MIN_PIXELS else 1


if __name__ == "__main__":
    sys.exit(main())
