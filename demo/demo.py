#!/usr/bin/env python3
"""The demonstration behind `./run demo`: loads the product DLL under Wine in
a private prefix and shows what it offers."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINDOWS_BUILD = os.environ.get("KORVO_WINDOWS_BUILD", os.path.join(ROOT, "build", "windows"))


def main():
    dll = os.path.join(WINDOWS_BUILD, "server", "KORVO_DLL.DLL")
    dllinfo = os.path.join(WINDOWS_BUILD, "demo", "dllinfo.exe")
    prefix = tempfile.mkdtemp(prefix="korvo-demo-")
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all")
    try:
        subprocess.run(["wineserver", "-p"], env=env, check=True)
        subprocess.run(["wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        print("== KORVO_DLL.DLL under Wine")
        result = subprocess.run(["wine", dllinfo, dll], env=env)
        return result.returncode
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
