"""cmake --install puts a working package below the install prefix."""

import os
import subprocess
import sys

import pytest


def test_installed_package_works_on_its_own(tmp_path):
    build = os.environ.get("VESK_BUILD_DIR")
    cmake = os.environ.get("CMAKE_COMMAND", "cmake")
    if not build:
        pytest.skip("VESK_BUILD_DIR names no build directory (ctest sets it)")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix), "--component", "python"],
                   check=True, stdout=subprocess.DEVNULL)
    inits = [os.path.join(d, "__init__.py") for d, _, files in os.walk(prefix)
             if "__init__.py" in files and os.path.basename(d) == "vesk"]
    assert len(inits) == 1, inits
    site = os.path.dirname(os.path.dirname(inits[0]))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = site
    code = ("import vesk, vesk.distributed, sys; "
            "assert vesk.__file__.startswith(sys.argv[1]), vesk.__file__; "
            "d = b'installed ' * 1000; "
            "assert vesk.decompress(vesk.compress(d, 1)) == d")
    subprocess.run([sys.executable, "-c", code, str(prefix)], check=True, env=env, cwd=tmp_path)
