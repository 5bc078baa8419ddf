"""The fake Azure CLI for end-to-end tests (the script is fakes/az).

    az = FakeAz(folder)             # a per-test folder; az.bin goes first on PATH
    az.configure(signed_in=[""])    # keys as fakes/az documents them
    env["PATH"] = az.bin + ":" + env["PATH"]
    ...
    az.calls()                      # the argument lists of every run, in order
"""
import json
import os

FAKE_AZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes", "az")


class FakeAz:
    def __init__(self, folder):
        self.bin = os.path.join(folder, "az-bin")
        os.makedirs(self.bin, exist_ok=True)
        link = os.path.join(self.bin, "az")
        if not os.path.lexists(link):
            os.symlink(FAKE_AZ, link)

    def configure(self, **config):
        with open(os.path.join(self.bin, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)

    def config(self):
        try:
            with open(os.path.join(self.bin, "config.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def log(self):
        try:
            with open(os.path.join(self.bin, "calls.log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def calls(self):
        return [entry["args"] for entry in self.log()]

    def tokens_made(self):
        try:
            with open(os.path.join(self.bin, "counter"), encoding="utf-8") as f:
                return int(f.read() or "0")
        except FileNotFoundError:
            return 0
