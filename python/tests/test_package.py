"""The package as others see it: its version, its types, and pip building it."""

import ast
import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest

import vesk
from vesk import _vesk

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(mvesk VERSION ([0-9.]+)", f.read()).group(1)


def test_version_and_typing_files():
    assert vesk.__version__ == project_version()
    package = os.path.dirname(vesk.__file__)
    assert os.path.isfile(os.path.join(package, "py.typed"))
    # The stub declares what the extension module has, member by member.
    with open(os.path.join(package, "_vesk.pyi"), encoding="utf-8") as f:
        stub = ast.parse(f.read())
    declared = {}
    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            declared[node.name] = None
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared[node.target.id] = None
        elif isinstance(node, ast.Assign):  # a type alias of the stub
            continue
        elif isinstance(node, ast.ClassDef):
            declared[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    public = {n for n in dir(_vesk) if not n.startswith("_")}
    assert set(declared) - {"_Readable", "_Writable"} == public
    for name, members in declared.items():
        if members is not None and name in public:
            actual = {n for n in vars(getattr(_vesk, name)) if not n.startswith("_")}
            if name in ("Error", "CutError"):
                actual = set()
            assert members - {"__init__"} == actual, name


def copy_sources(target):
    # The tree as a fresh clone has it: no build directories, no repository.
    def ignore(directory, names):
        top = os.path.samefile(directory, ROOT)
        return [n for n in names if n == "__pycache__"
                or (top and (n.startswith("build") or n in (".git", ".cache")))]
    shutil.copytree(ROOT, target, ignore=ignore)


def test_pip_builds_and_installs_the_package(tmp_path):
    for module in ("pip", "setuptools", "wheel"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is missing (Debian: python3-{module})")
    source, site = tmp_path / "source", tmp_path / "site"
    copy_sources(source)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    cmake = os.environ.get("CMAKE_COMMAND")
    if cmake:
        env["CMAKE"] = cmake
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                           "--no-deps", "--no-index", "--target", str(site), str(source)],
                          env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          check=False)
    assert done.returncode == 0, done.stdout.decode()[-4000:]
    env["PYTHONPATH"] = str(site)
    code = ("import importlib.metadata as m, os, sys, vesk\n"
            "assert vesk.__file__.startswith(sys.argv[1]), vesk.__file__\n"
            "assert vesk.__version__ == sys.argv[2], vesk.__version__\n"
            "d = b'installed by pip ' * 1000\n"
            "c = vesk.compressobj(1)\n"
            "assert vesk.decompress(c.compress(d) + c.flush()) == d\n"
            "package = os.path.dirname(vesk.__file__)\n"
            "assert {'py.typed', '_vesk.pyi', '_version.py'} <= set(os.listdir(package))\n"
            "meta = m.metadata('vesk')\n"
            "assert meta['License'] == 'MIT' and meta['Author'] == 'the mvesk authors', meta\n")
    subprocess.run([sys.executable, "-c", code, str(site), project_version()], check=True,
                   env=env, cwd=tmp_path)
    # Nothing was made in the sources themselves.
    assert not list((source / "python").glob("*.egg-info"))


def test_shutil_makes_and_unpacks_vesktar(tmp_path):
    # Importing vesk registered the format.
    assert "vesktar" in dict(shutil.get_archive_formats())
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    files = {"a.txt": b"alpha " * 5000, "sub/b.bin": bytes(range(256)) * 40, "empty": b""}
    for name, data in files.items():
        (tree / name).write_bytes(data)
    made = shutil.make_archive(str(tmp_path / "out" / "backup"), "vesktar", root_dir=tree)
    assert made == str(tmp_path / "out" / "backup.tar.vesk")
    assert vesk.decompress(open(made, "rb").read())[257:262] == b"ustar"  # a tar inside
    shutil.unpack_archive(made, tmp_path / "back")  # the format from the suffix
    for name, data in files.items():
        assert (tmp_path / "back" / name).read_bytes() == data
    # A cut archive does not unpack as though it were whole.
    cut = tmp_path / "cut.tar.vesk"
    cut.write_bytes(open(made, "rb").read()[:-30])
    with pytest.raises(EOFError):
        shutil.unpack_archive(cut, tmp_path / "cut")
