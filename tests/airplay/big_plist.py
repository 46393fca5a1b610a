# A large property list as plistlib writes it. Usage: big_plist.py PATH ENTRIES
import plistlib
import random
import sys

rng = random.Random(26)
body = {}
for i in range(int(sys.argv[2])):
    key = "key%06d" % i
    r = rng.random()
    if r < 0.4:
        body[key] = "".join(rng.choice("ab<&>\"' \u00e9\u4e2d\U0001F600") for _ in range(rng.randrange(0, 30)))
    elif r < 0.6:
        body[key] = rng.randrange(-10**9, 10**9)
    elif r < 0.7:
        body[key] = rng.random()
    elif r < 0.8:
        body[key] = {"state": rng.choice(["playing", "paused"]), "list": [1, "x", True]}
    elif r < 0.9:
        body[key] = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
    else:
        body[key] = [rng.random() < 0.5, None is None, "y"]
body["state"] = "paused"
with open(sys.argv[1], "wb") as f:
    plistlib.dump(body, f)
