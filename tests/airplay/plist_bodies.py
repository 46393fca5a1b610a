# Receiver event bodies as plistlib writes them; one line each: the state word, a tab, the body with
# line feeds written as \n.
import plistlib, random

rng = random.Random(26)
for state in ["loading", "playing", "paused", "stopped", "buffering", "playing", "paused", "stopped", "loading"]:
    body = {"state": state, "category": "video", "sessionID": rng.randrange(1, 99)}
    if rng.random() < 0.7:
        body["reason"] = rng.choice(["ended", "network"])
    if rng.random() < 0.7:
        body["position"] = rng.random() * 100
    if rng.random() < 0.5:
        body["details"] = {"state": "inner", "list": [1, 2, "x"]}
    text = plistlib.dumps(body).decode("utf-8")
    print(state + "\t" + text.replace("\n", "\\n"))
