# Random valid texts per encoding, encoded by python's codecs. Usage: codec_samples.py OUTDIR SEED.
# Writes <label>.utf8 and <label>.enc and prints one line per sample: label, our encoding name,
# the glibc name the iconv tool takes.
import os
import random
import sys

out, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
ascii_pool = [chr(c) for c in range(0x20, 0x7F)] + ["\n", "\t"]


def span(a, b):
    return [chr(c) for c in range(a, b)]


samples = [
    # label, our name, python codec, iconv tool name, pool
    ("utf16", "UTF-16", "utf-16-le", "UTF-16LE", ascii_pool + span(0xA0, 0x3000) + span(0xE000, 0xFFFE) + ["\U0001F600", "\U00010348", "\U0010FFFD"]),
    ("utf32", "UTF-32", "utf-32-le", "UTF-32LE", ascii_pool + span(0xA0, 0x800) + ["\U0001F600", "\U0010FFFD"]),
    ("utf16be", "UTF-16BE", "utf-16-be", "UTF-16BE", ascii_pool + span(0x4E00, 0x4F00) + ["\U0001F600"]),
    ("sjis", "Shift_JIS", "cp932", "CP932", ascii_pool + span(0x3041, 0x3094) + span(0x30A1, 0x30F7) + list("日本語漢字東京大阪水火木金土")),
    ("gb18030", "GB18030", "gb18030", "GB18030", ascii_pool + span(0x4E00, 0x5000) + ["\U0001F600", "€", "é"]),
    ("big5", "Big5", "big5", "BIG5", ascii_pool + list("中文字體繁體臺灣香港電腦資料")),
    ("cp1252", "windows-1252", "cp1252", "CP1252", ascii_pool + list("€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ¡¢£¤¥éèêëÿ")),
    ("euckr", "EUC-KR", "euc_kr", "EUC-KR", ascii_pool + list("한국어가나다라마바사아자차카타파하")),
]
for label, name, codec, tool, pool in samples:
    text = "".join(rng.choice(pool) for _ in range(rng.randrange(200, 400)))
    with open(os.path.join(out, label + ".utf8"), "wb") as f:
        f.write(text.encode("utf-8"))
    with open(os.path.join(out, label + ".enc"), "wb") as f:
        f.write(text.encode(codec))
    print(label, name, tool)
