#!/usr/bin/python3
"""Draws the application icon in the page's look: a brand-blue tile with a white cloud holding a
picture (a hill under the sun) and the page's folder yellow for the sun.

The icons are committed; run this only to change them:
    /usr/bin/python3 scripts/make-icons.py [output-folder]   (default: packaging/icons beside this script)
Writes vostrel.svg (scalable) and vostrel-<N>.png for N in 16 24 32 48 64 128 256 512, one drawing for
all of them. Needs Debian's python3-cairo.
"""

import math
import os
import sys

import cairo

BRAND = (0x2F / 255, 0x7C / 255, 0xF6 / 255)
BRAND_DARK = (0x1F / 255, 0x66 / 255, 0xD8 / 255)
SUN = (0xFF / 255, 0xC0 / 255, 0x3A / 255)
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def rounded_rect(ctx, x, y, w, h, r):
    ctx.new_sub_path()
    ctx.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    ctx.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    ctx.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    ctx.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def fill_cloud(ctx):
    """A cloud of four puffs on a flat, rounded base, in the 128-unit drawing, filled with the source."""
    for cx, cy, r in ((36, 76, 16), (58, 58, 22), (84, 62, 17), (96, 78, 14)):
        ctx.new_path()
        ctx.arc(cx, cy, r, 0, 2 * math.pi)
        ctx.fill()
    rounded_rect(ctx, 20, 66, 90, 26, 13)
    ctx.fill()


def draw(ctx):
    """The icon on a 128 x 128 canvas."""
    # The tile: brand blue, lighter at the top.
    rounded_rect(ctx, 8, 8, 112, 112, 24)
    grad = cairo.LinearGradient(0, 8, 0, 120)
    grad.add_color_stop_rgb(0, 0x4A / 255, 0x90 / 255, 0xF8 / 255)
    grad.add_color_stop_rgb(1, *BRAND_DARK)
    ctx.set_source(grad)
    ctx.fill()
    # The cloud.
    ctx.set_source_rgb(1, 1, 1)
    fill_cloud(ctx)
    # The picture inside it: a framed photo with the sun and two hills.
    rounded_rect(ctx, 40, 62, 48, 30, 4)
    ctx.set_source_rgb(0xE8 / 255, 0xF1 / 255, 0xFF / 255)
    ctx.fill()
    ctx.arc(76, 70, 5, 0, 2 * math.pi)
    ctx.set_source_rgb(*SUN)
    ctx.fill()
    ctx.save()
    rounded_rect(ctx, 40, 62, 48, 30, 4)
    ctx.clip()
    ctx.new_path()
    ctx.move_to(36, 94)
    ctx.line_to(56, 72)
    ctx.line_to(70, 86)
    ctx.line_to(76, 80)
    ctx.line_to(92, 94)
    ctx.close_path()
    ctx.set_source_rgb(*BRAND)
    ctx.fill()
    ctx.restore()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "..", "packaging", "icons")
    os.makedirs(out, exist_ok=True)
    svg = cairo.SVGSurface(os.path.join(out, "vostrel.svg"), 128, 128)
    svg.set_document_unit(cairo.SVGUnit.PX)
    draw(cairo.Context(svg))
    svg.finish()
    for size in SIZES:
        surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
        ctx = cairo.Context(surface)
        ctx.scale(size / 128.0, size / 128.0)
        draw(ctx)
        surface.write_to_png(os.path.join(out, "vostrel-%d.png" % size))


if __name__ == "__main__":
    main()
