"""Writes the seed corpus of each fuzz target into DIR/<target>/, taken from tests/fixtures.

usage: python3 seeds.py FIXTURES_DIR DIR
"""

import hashlib
import json
import pathlib
import sys


def jsonl(path):
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def seeds(fixtures):
    acp = fixtures / "acp"
    files = sorted(acp.glob("*.jsonl"))
    lines = [line.encode() for f in files for line in f.read_text().splitlines() if line.strip()]
    notifications = jsonl(acp / "notifications.jsonl")
    permissions = jsonl(acp / "permission_requests.jsonl")
    control = [line.encode() for line in (fixtures / "control" / "lines.txt").read_text().splitlines()]

    def params(records):
        return [json.dumps(r["params"]).encode() for r in records if "params" in r]

    envelopes = [json.dumps({"jsonrpc": "2.0", "method": r["method"], "params": r["params"]}).encode()
                 for r in notifications if "method" in r and "params" in r]
    envelopes += [json.dumps({"jsonrpc": "2.0", "id": i, "method": "session/request_permission",
                              "params": r["params"]}).encode() for i, r in enumerate(permissions) if "params" in r]
    envelopes += [json.dumps({"jsonrpc": "2.0", "id": i, "result": r.get("result", r)}).encode()
                  for i, r in enumerate(jsonl(acp / "results.jsonl"))]
    envelopes += [b'{"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found","data":[1]}}']
    return {
        "fuzz_json_reader": lines,
        "fuzz_envelope": envelopes,
        "fuzz_session_update": params(notifications),
        "fuzz_permission_request": params(permissions),
        "fuzz_control_line": control,
        # Two leading bytes choose the splitter's buffer size and read sizes.
        "fuzz_line_splitter": [b"\x05\x07" + f.read_bytes() for f in files] + [b"\x01\x03a\r\nb\n\r\n\rc\r"],
    }


def main():
    fixtures, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    for target, inputs in seeds(fixtures).items():
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for data in inputs:
            (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


if __name__ == "__main__":
    main()
