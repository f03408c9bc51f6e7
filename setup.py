"""The wheel's build step: the extension module comes from the project's CMake build, for the
interpreter running this script; everything else is in pyproject.toml."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        out_dir = build_dir / "python"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DQX_MODULE_ONLY=ON", "-DQX_WERROR=ON",
                     "-DQX_BUILD_TESTS=OFF", "-DQX_BUILD_BENCH=OFF", f"-DQX_PYTHON_OUTPUT_DIR={out_dir}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_core", "-j", str(os.cpu_count() or 1)],
                       check=True)
        built = sorted((out_dir / "quorix_engine").glob("_core.*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one extension module in {out_dir / 'quorix_engine'}, found {built}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


class Install(install):
    """Debian's setuptools reads the install_layout and prefix_option options of the install
    command, which only Debian's own distutils (Python 3.11 and older) defines; under the
    distutils bundled with setuptools (any Python from 3.12) they are added here, unset."""

    def initialize_options(self):
        super().initialize_options()
        for option in ("install_layout", "prefix_option"):
            setattr(self, option, getattr(self, option, None))


setup(
    ext_modules=[Extension("quorix_engine._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "install": Install},
    # Keep setuptools' own folders out of the CMake build trees and the package sources.
    options={"build": {"build_base": "build-wheel"}, "egg_info": {"egg_base": "build-wheel"}},
)
