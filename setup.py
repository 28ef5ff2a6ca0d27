# Builds the extension module with the project's own CMake build, so that
# pip builds it from a checkout:
#   python3 -m pip install --no-build-isolation .
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        root = Path(__file__).resolve().parent
        build = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(root), "-B", str(build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "tracer_reader_python"],
                       check=True)
        built = next(build.glob("tracer_reader*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


def project_version():
    """The one version of the build, as CMakeLists.txt's project() gives it."""
    text = (Path(__file__).resolve().parent / "CMakeLists.txt").read_text()
    return re.search(r"project\(tracer_reader VERSION ([0-9.]+)", text).group(1)


setup(version=project_version(), ext_modules=[Extension("tracer_reader", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
