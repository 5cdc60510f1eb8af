"""The installed manylinux wheel carries its own simdjson: the module finds it inside the wheel, and a client turn
runs where the system's copy cannot be loaded.

These checks need the module installed from the repaired wheel; they skip for a build tree or a plain
`pip install .`, and fail instead when VELOTRA_TEST_MANYLINUX=1 says that the repaired wheel is what is tested
(as `make test` does)."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m
from conftest import installed_distribution

AGENTS = Path(__file__).resolve().parent.parent / "agents"


@pytest.fixture(scope="module")
def site():
    """The folder the repaired wheel was installed into (holding velotra_sdk/ and velotra_sdk.libs/)."""
    dist = installed_distribution(m)
    tags = re.findall(r"^Tag: (.*)$", dist.read_text("WHEEL") or "", re.M) if dist else []
    if not any("-manylinux_" in t for t in tags):
        reason = f"{m.__file__} is not installed from a manylinux wheel (tags {tags})"
        if os.environ.get("VELOTRA_TEST_MANYLINUX") == "1":
            pytest.fail(reason)
        pytest.skip(reason)
    return Path(dist.locate_file("")).resolve()


def resolved_libraries(path, env=None):
    """What the loader resolves each needed library of the shared object `path` to, as `ldd` reports it."""
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True, env=env).stdout
    return dict(re.findall(r"^\s*(\S+) => (.+?)(?: \(0x[0-9a-f]+\))?$", out, re.M))


def test_the_module_resolves_simdjson_inside_the_wheel(site):
    libs = resolved_libraries(m.__file__)
    assert "not found" not in libs.values(), libs
    simdjson = {name: where for name, where in libs.items() if name.startswith("libsimdjson")}
    assert len(simdjson) == 1, libs
    [where] = simdjson.values()
    assert Path(where).resolve().parent == site / "velotra_sdk.libs"


# The child runs the package from a copy in a temporary folder, which shows that the module finds its simdjson
# relative to itself. The system's copy cannot be deleted (other tests link it), so the child's loader is kept
# from it instead: LD_LIBRARY_PATH points at a folder where each system simdjson name is an empty file. The
# loader searches that folder before its cache and the system folders, so a load of the system's library by
# name meets the empty stand-in and fails ("file too short"); the child checks this first. The module then
# loads only if it names the wheel's own copy and finds it through its RPATH, and the maps of the process show
# which file was mapped.
CHILD = textwrap.dedent("""
    import asyncio, ctypes, json, sys
    site, agents, workdir, masked = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    sys.path[:0] = [site, agents]
    for name in masked:
        try:
            ctypes.CDLL(name)
        except OSError:
            continue
        sys.exit(f"{name} still loads")

    import velotra_sdk._velotra_sdk as m
    from agent_harness import Agent
    assert m.__file__.startswith(site + "/"), m.__file__

    def within(awaitable):
        return asyncio.wait_for(awaitable, 30)

    async def turn():
        client = Agent(workdir, turns=[[{"chunks": 3}]]).client()
        await within(client.connect())
        try:
            [message] = await within(client.prompt("hi"))
            return message.text()
        finally:
            await within(client.disconnect())

    text = asyncio.run(turn())
    with open("/proc/self/maps") as f:
        mapped = sorted({line.split(None, 5)[5].strip() for line in f if "simdjson" in line})
    print(json.dumps({"text": text, "mapped": mapped}))
""")


def system_simdjson_names():
    """The names under which the loader's cache knows a simdjson library (none where none is installed)."""
    ldconfig = shutil.which("ldconfig") or "/sbin/ldconfig"  # /sbin is not on every user's PATH
    out = subprocess.run([ldconfig, "-p"], capture_output=True, text=True, check=True).stdout
    return sorted(set(re.findall(r"^\s*(libsimdjson\S*)", out, re.M)))


def test_a_client_turn_runs_with_the_system_simdjson_out_of_reach(site, tmp_path):
    copy = tmp_path / "site"
    for folder in ("velotra_sdk", "velotra_sdk.libs"):
        shutil.copytree(site / folder, copy / folder, ignore=shutil.ignore_patterns("__pycache__"))
    mask = tmp_path / "mask"
    mask.mkdir()
    masked = system_simdjson_names()
    for name in masked:
        (mask / name).touch()
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [str(mask), env.get("LD_LIBRARY_PATH")]))

    # -S: no site-packages, so the copy is the only velotra_sdk the child can import.
    child = subprocess.run([sys.executable, "-S", "-c", CHILD, str(copy), str(AGENTS), str(tmp_path),
                            json.dumps(masked)], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout)
    assert result["text"] == "0 1 2 "
    assert [Path(p).parent for p in result["mapped"]] == [copy / "velotra_sdk.libs"], result["mapped"]

