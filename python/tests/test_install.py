"""The package as users get it: `pip install ./python` into a fresh virtual environment gives a
fixture that pytest finds by the entry point alone, and from a source tree the plugin finds the
tree's own build, or says where it looked."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

PACKAGE_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM = os.environ["IOBOARD_SIM"]
# pip, a venv and a pytest run each take a while on a loaded machine; bounds, not goals.
STEP_TIMEOUT_S = 300

FIXTURE_TESTS = """
    import ioboard_sim as package

    def test_serves(ioboard_sim):
        assert package.__file__.startswith(SITE), package.__file__
        ioboard_sim.di[3] = True
        assert ioboard_sim.wait_register(30023, 1) == 1

    def test_fails_with_the_board_in_its_report(ioboard_sim):
        ioboard_sim.can_node(2).silent = True
        ioboard_sim.wait_register(30023, 1, timeout=0.2)
"""


def copy_package(tree):
    """python/ as a user's clone has it (its metadata and package, not its tests) under `tree`."""
    target = os.path.join(tree, "python")
    os.makedirs(target)
    shutil.copy(os.path.join(PACKAGE_SOURCE, "pyproject.toml"), target)
    shutil.copytree(os.path.join(PACKAGE_SOURCE, "ioboard_sim"), os.path.join(target, "ioboard_sim"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    return target


def clean_environment(**more):
    """This environment without what points Python at the tree's package or the sim."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "IOBOARD_SIM", "PYTEST_ADDOPTS",
                                                              "PYTEST_PLUGINS")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(more)
    return env


def run(command, cwd, env):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=STEP_TIMEOUT_S)
    return done.returncode, done.stdout


def test_pip_install_into_a_fresh_venv_gives_the_fixture_by_its_entry_point(tmp_path):
    tree = tmp_path / "clone"
    copy_package(str(tree))
    venv = tmp_path / "venv"
    status, output = run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], tmp_path,
                         clean_environment())
    assert status == 0, output
    python = str(venv / "bin" / "python")
    env = clean_environment(PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    # Offline, with Debian's setuptools from the system's site packages.
    status, output = run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "./python"], tree,
                         env)
    assert status == 0, output
    status, site = run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], tmp_path, env)
    assert status == 0, site
    site = site.strip()
    assert site.startswith(str(venv)), site
    status, output = run([python, "-c", "import importlib.metadata as m; "
                                        "print(m.version('ioboard-sim')); "
                                        "print(*[e.value for e in m.entry_points(group='pytest11')])"], tmp_path, env)
    assert status == 0, output
    with open(os.path.join(PACKAGE_SOURCE, "pyproject.toml"), encoding="utf-8") as file:
        version_line = next(line for line in file if line.startswith("version = "))
    assert output.splitlines()[0] == version_line.split('"')[1]
    assert "ioboard_sim.pytest_plugin" in output.splitlines()[1].split()

    tests = tmp_path / "users_tests"
    tests.mkdir()
    (tests / "test_board.py").write_text(f"SITE = {site + os.sep!r}\n" + textwrap.dedent(FIXTURE_TESTS))
    # No -p and no PYTHONPATH: the entry point alone brings the fixture.
    status, output = run([python, "-m", "pytest", "-p", "no:cacheprovider", "-q", "test_board.py"], tests,
                         clean_environment(IOBOARD_SIM=SIM))
    assert status == 1, output
    assert "1 failed, 1 passed" in output, output
    # The failed test's report: the board's console lines, the armed fault, what became of the root.
    assert "board console, last 40 lines" in output, output
    assert "rs485-1 open device successful." in output, output
    assert 'CAN node 2: {"silent": true}' in output, output
    assert "removed after the test (--ioboard-sim-keep keeps it" in output, output
    assert "waited 0.2 s for register 30023 to meet == 1" in output, output


def make_tree(root, with_build):
    """A source tree as a clone has it after scripts/run-sim: python/, scripts/run-sim and, when
    asked, build/release/ioboard-sim (here the sim of this build)."""
    copy_package(root)
    os.makedirs(os.path.join(root, "scripts"))
    with open(os.path.join(root, "scripts", "run-sim"), "w", encoding="utf-8") as file:
        file.write("#!/bin/sh\n")
    if with_build:
        os.makedirs(os.path.join(root, "build", "release"))
        os.symlink(SIM, os.path.join(root, "build", "release", "ioboard-sim"))


@pytest.mark.parametrize("with_build", [True, False], ids=["built", "not_built"])
def test_from_the_tree_the_readme_command_finds_the_trees_build(tmp_path, with_build):
    tree = str(tmp_path / "clone")
    make_tree(tree, with_build)
    with open(os.path.join(tree, "test_tree.py"), "w", encoding="utf-8") as file:
        file.write(textwrap.dedent(f"""
            def test_runs_the_trees_build(ioboard_sim):
                assert ioboard_sim.process.program == {os.path.join(tree, "build", "release", "ioboard-sim")!r}
                assert ioboard_sim.read(40081, 6) == [0x02, 0x49, 0x4F, 0x42, 0x00, 0x01]
        """))
    # The README's command with no program named; without a build, a PATH without any ioboard-sim
    # (the sim itself needs stty from PATH).
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    env = clean_environment(PYTHONPATH="python", PATH="/usr/bin:/bin" if with_build else str(empty))
    status, output = run([sys.executable, "-m", "pytest", "-p", "ioboard_sim.pytest_plugin", "-p", "no:cacheprovider",
                          "-q", "test_tree.py"], tree, env)
    if with_build:
        assert status == 0, output
        assert "1 passed" in output, output
    else:
        assert status == 1, output
        # The error names every place it looked and what to do.
        assert "found no ioboard-sim: looked in this tree's builds (" + os.path.join(tree, "build", "release",
                                                                                  "ioboard-sim") in output, output
        assert "scripts/run-sim makes the first" in output, output
        assert "ioboard-sim on PATH (" + env["PATH"] + ")" in output, output
