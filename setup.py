"""The build step behind pyproject.toml: CMake builds the extension module.

The project's CMake build is the one description of how the library is
compiled (its flags, its sources) and where the version comes from, so pip
uses it too rather than a second list of sources and flags here: this step
configures a build of the module alone in setuptools' temporary directory
and copies the module and the version file it configures into the package.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*mvesk\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise RuntimeError("CMakeLists.txt states no project version")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = os.environ.get("CMAKE", "cmake")
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.run([cmake, "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DVESK_PYTHON=ON", "-DVESK_TESTS=OFF", "-DVESK_BENCH=OFF",
                        "-DVESK_INSTALL=OFF", f"-DPython3_EXECUTABLE={sys.executable}"],
                       check=True)
        jobs = self.parallel or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 1
        subprocess.run([cmake, "--build", build, "--target", "_vesk", "--parallel", str(jobs)],
                       check=True)
        package = os.path.join(build, "python", "vesk")
        module = "_vesk" + sysconfig.get_config_var("EXT_SUFFIX")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(package, module), target)
        shutil.copy2(os.path.join(package, "_version.py"), os.path.dirname(target))


# Everything setuptools makes, the CMake build tree included, goes below
# build-pip/: out of the sources and apart from a developer's own build/.
os.makedirs(os.path.join(ROOT, "build-pip"), exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension("vesk._vesk", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
