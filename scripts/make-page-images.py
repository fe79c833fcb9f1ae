#!/usr/bin/python3
"""Draws the page's images: source/img/dir.png, source/img/qrcode_expired.png, source/img/loading-1.gif.

The images are committed; run this only to change them:
    /usr/bin/python3 scripts/make-page-images.py [output-folder]   (default: source/img beside this script)
Needs Debian's python3-cairo, python3-gi-cairo, gir1.2-pango-1.0 and a CJK font (fonts-wqy-microhei).
The GIF is encoded here with the standard library (LZW), since cairo writes PNG only.
"""

import math
import os
import random
import struct
import sys

import cairo
import gi

gi.require_version("Pango", "1.0")
gi.require_version("PangoCairo", "1.0")
from gi.repository import Pango, PangoCairo  # noqa: E402

BRAND = (0x2F / 255, 0x7C / 255, 0xF6 / 255)
FONT = "WenQuanYi Micro Hei, Noto Sans CJK SC, sans-serif"


def rounded_rect(ctx, x, y, w, h, r):
    ctx.new_sub_path()
    ctx.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    ctx.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    ctx.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    ctx.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def draw_folder(path, size=128):
    """A flat folder icon: a darker back panel with a tab and a lighter front panel."""
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    ctx = cairo.Context(surface)
    ctx.scale(size / 128.0, size / 128.0)
    # Back panel with its tab.
    ctx.new_path()
    ctx.move_to(14, 30)
    ctx.arc(20, 26, 6, math.pi, 3 * math.pi / 2)
    ctx.line_to(50, 20)
    ctx.line_to(60, 30)
    ctx.line_to(108, 30)
    ctx.arc(108, 36, 6, 3 * math.pi / 2, 0)
    ctx.line_to(114, 100)
    ctx.arc(108, 100, 6, 0, math.pi / 2)
    ctx.line_to(20, 106)
    ctx.arc(20, 100, 6, math.pi / 2, math.pi)
    ctx.close_path()
    ctx.set_source_rgb(0xF0 / 255, 0xA8 / 255, 0x2C / 255)
    ctx.fill()
    # A sheet of paper peeking out.
    rounded_rect(ctx, 22, 38, 84, 40, 4)
    ctx.set_source_rgb(1, 1, 1)
    ctx.fill()
    # Front panel with a soft vertical gradient.
    rounded_rect(ctx, 14, 46, 100, 60, 7)
    grad = cairo.LinearGradient(0, 46, 0, 106)
    grad.add_color_stop_rgb(0, 0xFF / 255, 0xD4 / 255, 0x5E / 255)
    grad.add_color_stop_rgb(1, 0xFF / 255, 0xC0 / 255, 0x3A / 255)
    ctx.set_source(grad)
    ctx.fill()
    # A thin highlight along the front panel's top edge.
    ctx.move_to(21, 47.5)
    ctx.line_to(107, 47.5)
    ctx.set_source_rgba(1, 1, 1, 0.55)
    ctx.set_line_width(1.5)
    ctx.stroke()
    surface.write_to_png(path)


def draw_finder(ctx, x, y, m, color):
    ctx.set_source_rgb(*color)
    ctx.rectangle(x, y, 7 * m, 7 * m)
    ctx.rectangle(x + 6 * m, y + m, -5 * m, 5 * m)  # opposite winding cuts the ring
    ctx.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)
    ctx.fill()
    ctx.rectangle(x + 2 * m, y + 2 * m, 3 * m, 3 * m)
    ctx.fill()


def draw_text(ctx, text, center_x, top, px, weight, color):
    layout = PangoCairo.create_layout(ctx)
    desc = Pango.FontDescription.from_string(FONT)
    desc.set_absolute_size(px * Pango.SCALE)
    desc.set_weight(weight)
    layout.set_font_description(desc)
    layout.set_text(text, -1)
    width, _ = layout.get_pixel_size()
    ctx.move_to(center_x - width / 2.0, top)
    ctx.set_source_rgb(*color)
    PangoCairo.show_layout(ctx, layout)


def draw_refresh_icon(ctx, cx, cy, r):
    """A clockwise circular arrow in white, centred on (cx, cy)."""
    ctx.set_source_rgb(1, 1, 1)
    ctx.set_line_width(r * 0.2)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    radius = r * 0.5
    start = -math.pi / 2 + 0.55
    end = start + 2 * math.pi - 1.4
    ctx.new_path()
    ctx.arc(cx, cy, radius, start, end)
    ctx.stroke()
    # Arrow head at the arc's end, pointing along the clockwise tangent.
    px, py = cx + radius * math.cos(end), cy + radius * math.sin(end)
    tx, ty = -math.sin(end), math.cos(end)
    nx, ny = math.cos(end), math.sin(end)
    head = r * 0.34
    ctx.new_path()
    ctx.move_to(px + tx * head * 0.9, py + ty * head * 0.9)
    ctx.line_to(px + nx * head * 0.75 - tx * head * 0.2, py + ny * head * 0.75 - ty * head * 0.2)
    ctx.line_to(px - nx * head * 0.75 - tx * head * 0.2, py - ny * head * 0.75 - ty * head * 0.2)
    ctx.close_path()
    ctx.fill()


def draw_expired_qrcode(path, size=360):
    """A faded QR code with a refresh badge and the words: code expired, click to refresh."""
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    ctx = cairo.Context(surface)
    ctx.set_source_rgb(1, 1, 1)
    ctx.paint()
    modules = 29
    margin = 18
    m = (size - 2 * margin) / modules
    faded = (0.86, 0.88, 0.91)
    rng = random.Random(20210609)
    ctx.set_source_rgb(*faded)
    for row in range(modules):
        for col in range(modules):
            in_finder = (row < 8 and col < 8) or (row < 8 and col >= modules - 8) or (
                row >= modules - 8 and col < 8)
            if not in_finder and rng.random() < 0.45:
                ctx.rectangle(margin + col * m, margin + row * m, m + 0.3, m + 0.3)
    ctx.fill()
    for fx, fy in ((0, 0), (modules - 7, 0), (0, modules - 7)):
        draw_finder(ctx, margin + fx * m, margin + fy * m, m, faded)
    # Veil so the code reads as unusable, then the badge and the words.
    ctx.set_fill_rule(cairo.FILL_RULE_WINDING)
    ctx.set_source_rgba(1, 1, 1, 0.55)
    ctx.paint()
    cx = size / 2.0
    rounded_rect(ctx, size * 0.14, size * 0.22, size * 0.72, size * 0.56, 18)
    ctx.set_source_rgba(1, 1, 1, 0.94)
    ctx.fill_preserve()
    ctx.set_source_rgba(0, 0, 0, 0.08)
    ctx.set_line_width(2)
    ctx.stroke()
    badge_r = size * 0.1
    badge_cy = size * 0.36
    ctx.arc(cx, badge_cy, badge_r, 0, 2 * math.pi)
    ctx.set_source_rgb(*BRAND)
    ctx.fill()
    draw_refresh_icon(ctx, cx, badge_cy, badge_r)
    draw_text(ctx, "二维码已失效", cx, size * 0.5, size * 0.075, Pango.Weight.BOLD, (0.2, 0.22, 0.26))
    draw_text(ctx, "点击刷新二维码", cx, size * 0.62, size * 0.055, Pango.Weight.NORMAL, BRAND)
    surface.write_to_png(path)


def spinner_frames(size, count):
    """Frames of a rotating arc over white, as lists of coverage values 0..255 (0 is white)."""
    frames = []
    for i in range(count):
        surface = cairo.ImageSurface(cairo.FORMAT_A8, size, size)
        ctx = cairo.Context(surface)
        c = size / 2.0
        r = size * 0.36
        ctx.set_line_width(size * 0.1)
        ctx.set_line_cap(cairo.LINE_CAP_ROUND)
        ctx.set_source_rgba(0, 0, 0, 0.15)
        ctx.arc(c, c, r, 0, 2 * math.pi)
        ctx.stroke()
        ctx.set_source_rgba(0, 0, 0, 1)
        start = 2 * math.pi * i / count - math.pi / 2
        ctx.arc(c, c, r, start, start + math.pi * 0.6)
        ctx.stroke()
        surface.flush()
        stride = surface.get_stride()
        data = bytes(surface.get_data())
        frames.append([data[y * stride + x] for y in range(size) for x in range(size)])
    return frames


def lzw_encode(indices, min_code_size):
    """GIF's variable-length LZW, packed little-endian into bytes."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bit_buf = 0
    bit_len = 0
    code_size = min_code_size + 1

    def emit(code):
        nonlocal bit_buf, bit_len
        bit_buf |= code << bit_len
        bit_len += code_size
        while bit_len >= 8:
            out.append(bit_buf & 0xFF)
            bit_buf >>= 8
            bit_len -= 8

    table = {(i,): i for i in range(clear)}
    next_code = end + 1
    emit(clear)
    prefix = ()
    for value in indices:
        candidate = prefix + (value,)
        if candidate in table:
            prefix = candidate
            continue
        emit(table[prefix])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << code_size) and code_size < 12:
                code_size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            next_code = end + 1
            code_size = min_code_size + 1
        prefix = (value,)
    if prefix:
        emit(table[prefix])
    emit(end)
    if bit_len:
        out.append(bit_buf & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def write_spinner_gif(path, size=48, count=12, delay_cs=8):
    """An endlessly looping spinner in the brand colour on white, 64 blend levels."""
    levels = 64
    palette = bytearray()
    for i in range(levels):
        t = i / (levels - 1)
        palette += bytes(round(255 * (1 - t) + 255 * ch * t) for ch in BRAND)
    palette += bytes(3 * (256 - levels))  # global table of 256 entries; the rest unused
    gif = bytearray(b"GIF89a")
    gif += struct.pack("<HHBBB", size, size, 0xF7, 0, 0)  # global colour table, 256 entries
    gif += palette
    gif += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for frame in spinner_frames(size, count):
        indices = [round(v * (levels - 1) / 255) for v in frame]
        gif += b"\x21\xF9\x04" + struct.pack("<BHBB", 0x04, delay_cs, 0, 0)
        gif += b"\x2C" + struct.pack("<HHHHB", 0, 0, size, size, 0)
        gif.append(8)
        gif += sub_blocks(lzw_encode(indices, 8))
    gif.append(0x3B)
    with open(path, "wb") as f:
        f.write(gif)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "source", "img")
    os.makedirs(out_dir, exist_ok=True)
    draw_folder(os.path.join(out_dir, "dir.png"))
    draw_expired_qrcode(os.path.join(out_dir, "qrcode_expired.png"))
    write_spinner_gif(os.path.join(out_dir, "loading-1.gif"))


if __name__ == "__main__":
    main()
