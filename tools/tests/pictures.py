#!/usr/bin/env python3
"""Looks at the pictures zrv render writes, with decoders of its own (not
lodepng's or giflib's), for tools/tests/check_cli.sh. Checks, several to a
run separated by "+" (one Python start for them all):

  size PNG W H              the picture is W x H pixels
  framed PNG [W H]          the character is in the picture (in each W x H
                            tile of a sheet) and clear of its edges: hands
                            and feet are in
  gif-like-png GIF PNG      the GIF's first frame shows what the PNG shows:
                            near in colour, and grey where the PNG is grey

Prints one line per failed check and exits 1 when any failed.
"""
import struct
import sys
import zlib


def png_size(path):
    b = open(path, 'rb').read(24)
    assert b[:8] == b'\x89PNG\r\n\x1a\n' and b[12:16] == b'IHDR', 'not a PNG'
    return struct.unpack('>II', b[16:24])


def read_png(path):
    """8-bit RGB, not interlaced (what lodepng writes for zrv): (w, h, rows of bytes)."""
    b = open(path, 'rb').read()
    assert b[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
    at, idat = 8, b''
    while at < len(b):
        n, kind = struct.unpack_from('>I4s', b, at)
        body = b[at + 8:at + 8 + n]
        if kind == b'IHDR':
            w, h, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
            assert depth == 8 and colour == 2 and interlace == 0, 'not an 8-bit RGB PNG'
        elif kind == b'IDAT':
            idat += body
        at += 12 + n
    raw, stride, rows = zlib.decompress(idat), 3 * w, []
    prev = bytes(stride)
    for y in range(h):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for x in range(3, stride):
                row[x] = (row[x] + row[x - 3]) & 255
        elif kind == 2:
            row = bytearray((a + c) & 255 for a, c in zip(row, prev))
        elif kind == 3:
            for x in range(stride):
                row[x] = (row[x] + ((row[x - 3] if x >= 3 else 0) + prev[x]) // 2) & 255
        elif kind == 4:
            for x in range(stride):
                a, up = (row[x - 3] if x >= 3 else 0), prev[x]
                c = prev[x - 3] if x >= 3 else 0
                pa, pb, pc = abs(up - c), abs(a - c), abs(a + up - 2 * c)
                row[x] = (row[x] + (a if pa <= pb and pa <= pc else up if pb <= pc else c)) & 255
        prev = bytes(row)
        rows.append(prev)
    return w, h, rows


def lzw(data, min_size):
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, bits, nbits, pos, prev = bytearray(), 0, 0, 0, None
    table, size = None, min_size + 1
    while True:
        while nbits < size:
            if pos >= len(data):
                return out
            bits |= data[pos] << nbits
            nbits, pos = nbits + 8, pos + 1
        code, bits, nbits = bits & ((1 << size) - 1), bits >> size, nbits - size
        if code == clear:
            table, size, prev = [bytes([i]) for i in range(clear)] + [b'', b''], min_size + 1, None
            continue
        if code == end:
            return out
        if prev is None:
            entry = table[code]
        else:
            entry = table[code] if code < len(table) else prev + prev[:1]
            table.append(prev + entry[:1])
        out += entry
        prev = entry
        if len(table) == 1 << size and size < 12:
            size += 1


def read_gif_first_frame(path):
    """The first image of a GIF as (w, h, rows of RGB bytes)."""
    b = open(path, 'rb').read()
    assert b[:6] == b'GIF89a', 'not a GIF89a'
    flags, at, table = b[10], 13, None
    if flags & 0x80:
        table, at = b[at:at + 3 * (2 << (flags & 7))], at + 3 * (2 << (flags & 7))
    while True:
        kind, at = b[at], at + 1
        if kind == 0x21:  # extension: label, then sub-blocks
            at += 1
            while b[at]:
                at += b[at] + 1
            at += 1
        elif kind == 0x2c:
            _, _, w, h, f = struct.unpack_from('<HHHHB', b, at)
            at += 9
            if f & 0x80:
                table, at = b[at:at + 3 * (2 << (f & 7))], at + 3 * (2 << (f & 7))
            min_size, at, data = b[at], at + 1, bytearray()
            while b[at]:
                data += b[at + 1:at + 1 + b[at]]
                at += b[at] + 1
            index = lzw(bytes(data), min_size)
            rows = [b''.join(table[3 * i:3 * i + 3] for i in index[y * w:(y + 1) * w]) for y in range(h)]
            return w, h, rows
        else:
            raise AssertionError('no image in the GIF')


def is_character(r, g, b):
    """The parts' colours, shaded; not the floor and shadows (grey), the sky
    (pale blue), the labels (dark grey) or the tiles' white borders."""
    if max(r, g, b) - min(r, g, b) <= 14:
        return False
    return not (b >= g >= r and r >= 140 and b - r <= 80)


class Failed(Exception):
    pass


def fail(why):
    raise Failed(why)


def check(what, path, *rest):
    if what == 'size':
        if png_size(path) != (int(rest[0]), int(rest[1])):
            fail(f'{path} is %d x %d, not {rest[0]} x {rest[1]}' % png_size(path))
    elif what == 'framed':
        w, h, rows = read_png(path)
        tw, th = (int(rest[0]), int(rest[1])) if rest else (w, h)
        band = 3  # pixels next to each edge of a tile (its last column and row are its white border)
        for ty in range(0, h, th):
            for tx in range(0, w, tw):
                inside = edge = 0
                for y in range(ty, ty + th):
                    row = rows[y]
                    for x in range(tx, tx + tw):
                        if is_character(row[3 * x], row[3 * x + 1], row[3 * x + 2]):
                            u, v = x - tx, y - ty
                            if min(u, v) < band or u >= tw - 1 - band or v >= th - 1 - band:
                                edge += 1
                            else:
                                inside += 1
                where = f'{path} (tile at {tx}, {ty})'
                if inside < tw * th // 50:
                    fail(f'{where}: only {inside} pixels of the character')
                if edge:
                    fail(f'{where}: {edge} pixels of the character at the edge of the picture (cut off)')
    elif what == 'gif-like-png':
        gw, gh, gif = read_gif_first_frame(path)
        w, h, png = read_png(rest[0])
        if (gw, gh) != (w, h):
            fail(f'the GIF is {gw} x {gh}, the PNG {w} x {h}')
        # A fixed palette of 6 x 7 x 6 levels is off by up to 25 on most
        # pixels and turns greys magenta, green or purple; a palette of the
        # frame's own colours misses only on a few of the character's edge pixels.
        errors, tinted = [], 0
        for y in range(30, h):  # below the labels, which differ
            for x in range(w):
                p, q = png[y][3 * x:3 * x + 3], gif[y][3 * x:3 * x + 3]
                errors.append(max(abs(p[k] - q[k]) for k in range(3)))
                tinted += max(p) - min(p) <= 4 and max(q) - min(q) > 12
        errors.sort()
        most = errors[len(errors) * 99 // 100]
        if most > 12 or tinted > len(errors) // 1000:
            fail(f'{path}: 1 % of the pixels off by more than {most} from the PNG, {tinted} grey pixels tinted')
    else:
        fail('unknown check ' + what)


def main():
    args, failed = sys.argv[1:], 0
    while args:
        one = args[:args.index('+')] if '+' in args else args
        args = args[len(one) + 1:]
        try:
            check(*one)
        except (Failed, AssertionError, OSError, ValueError, IndexError, TypeError) as e:
            print(f'pictures.py {" ".join(one)}: {e}')
            failed += 1
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
