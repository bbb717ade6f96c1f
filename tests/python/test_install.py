"""pip installs the package offline, as the binding's page says."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from conftest import SOURCE_DIR


def test_pip_installs_it_offline_into_a_virtual_environment():
    with tempfile.TemporaryDirectory(prefix="revozavoz-pip-") as work:
        # A copy, since setuptools builds in the source folder.
        source = Path(work, "python")
        shutil.copytree(SOURCE_DIR / "bindings" / "python", source,
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        venv = Path(work, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
        pip = subprocess.run(
            [str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation", str(source)],
            capture_output=True, text=True, timeout=300,
        )
        assert pip.returncode == 0, pip.stdout + pip.stderr
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        done = subprocess.run(
            [str(venv / "bin" / "python"), "-c",
             "import pathlib, revozavoz; p = pathlib.Path(revozavoz.__file__).parent; "
             "print(p, (p / 'py.typed').exists(), revozavoz.strerror(-3))"],
            capture_output=True, text=True, env=env, timeout=60,
        )
        assert done.returncode == 0, done.stderr
        where, typed, message = done.stdout.strip().split(" ", 2)
        assert where.startswith(str(venv))
        assert typed == "True"
        assert message == "The set timeout is not valid."
