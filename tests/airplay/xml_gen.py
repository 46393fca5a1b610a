# Well-formed XML documents from a seeded generator, for comparing our reader with libxml2 and expat.
# Usage: xml_gen.py SEED COUNT; documents are separated by a NUL byte.
import random
import sys

rng = random.Random(int(sys.argv[1]))
count = int(sys.argv[2])

NAME_START = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_\u00e9\u00df\u03c0\u4e2d"
NAME_CHARS = NAME_START + "0123456789-."
TEXT_CHARS = "abcxyzABC0189 \t\n>\"'=/;:?!-_()\u00e9\u00fc\u4e2d\u6587\U0001F600"
ESCAPES = ["&lt;", "&gt;", "&amp;", "&quot;", "&apos;"]
# Code points XML allows in references, away from white space (parsers fold that differently).
CODEPOINTS = [0x21, 0x41, 0x7E, 0xA0, 0xE9, 0x3C0, 0x4E2D, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x1F600, 0x10FFFF]


def name():
    return rng.choice(NAME_START) + "".join(rng.choice(NAME_CHARS) for _ in range(rng.randrange(0, 6)))


def reference():
    r = rng.random()
    if r < 0.5:
        return rng.choice(ESCAPES)
    cp = rng.choice(CODEPOINTS)
    return "&#%d;" % cp if r < 0.75 else "&#x%X;" % cp


def text(allow_blank=True):
    if allow_blank and rng.random() < 0.15:
        return rng.choice([" ", "\n  ", "\t", "\n"])
    out = []
    for _ in range(rng.randrange(1, 12)):
        out.append(reference() if rng.random() < 0.2 else rng.choice(TEXT_CHARS))
    return "".join(out)


def cdata():
    body = "".join(rng.choice(TEXT_CHARS + "<&]") for _ in range(rng.randrange(0, 10)))
    return "<![CDATA[" + body.replace("]]>", "]>") + "]]>"


def comment():
    body = "".join(rng.choice("abc <>&'\"x\u00e9") for _ in range(rng.randrange(0, 10)))
    return "<!--" + body + "-->"


def pi():
    target = rng.choice(["app", "php", "style", "x-y"])
    return "<?" + target + " " + "".join(rng.choice("ab=\"'> <&") for _ in range(rng.randrange(0, 8))) + "?>"


def piece():
    r = rng.random()
    if r < 0.55:
        return text()
    if r < 0.75:
        return cdata()
    if r < 0.9:
        return comment()
    return pi()


def attributes():
    names = set()
    out = ""
    for _ in range(rng.randrange(0, 4)):
        n = name()
        if n in names:
            continue
        names.add(n)
        q = rng.choice("\"'")
        value = "".join(rng.choice("ab >/=?" + ("'" if q == '"' else '"')) for _ in range(rng.randrange(0, 6)))
        if rng.random() < 0.3:
            value += reference()
        ws = rng.choice(["", " ", "\n"])
        out += rng.choice([" ", "\n", "  "]) + n + ws + "=" + ws + q + value + q
    return out + rng.choice(["", " ", "\n"])


def element(depth):
    n = name()
    start = "<" + n + attributes()
    r = rng.random()
    if r < 0.15:
        return start + "/>"
    if depth < 6 and r < 0.55:
        parts = []
        for _ in range(rng.randrange(1, 5)):
            parts.append(element(depth + 1))
            if rng.random() < 0.5:
                parts.append(piece())
        body = "".join(parts)
    else:
        body = "".join(piece() for _ in range(rng.randrange(0, 4)))
    return start + ">" + body + "</" + n + rng.choice(["", " ", "\n"]) + ">"


def document():
    out = ""
    if rng.random() < 0.6:
        out += '<?xml version="1.0" encoding="UTF-8"?>\n'
    root = element(0)
    if rng.random() < 0.6:
        rn = root[1:].split(">")[0].split("/")[0].split()[0]
        subset = [
            "<!ELEMENT %s ANY>" % rn,
            '<!ATTLIST %s zz CDATA "d>v">' % rn,
            "<!ENTITY ent 'v&gt;x'>",
            "<!-- inside > the subset -->",
            '<!NOTATION gif SYSTEM "image/gif">',
        ]
        rng.shuffle(subset)
        out += "<!DOCTYPE " + rn + " [\n  " + "\n  ".join(subset) + "\n]>\n"
    if rng.random() < 0.4:
        out += comment() + "\n"
    if rng.random() < 0.3:
        out += pi()
    out += root
    if rng.random() < 0.4:
        out += "\n" + comment() + pi()
    return out


docs = [document() for _ in range(count)]
sys.stdout.buffer.write(b"\0".join(d.encode("utf-8") for d in docs))
