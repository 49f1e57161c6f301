"""What an uninstrumented program (python3, a stock tool) needs in its environment to load one of
our modules built with ASan (GCC's or clang's runtime): nothing for a plain build."""
import subprocess


def asan_preload(module):
    linked = subprocess.run(["ldd", module], stdout=subprocess.PIPE, text=True).stdout
    runtimes = [line.split("=>")[1].split()[0] for line in linked.splitlines()
                if "=>" in line and ("libasan" in line or "libclang_rt.asan" in line)]
    if not runtimes:
        return {}
    libstdcxx = subprocess.run(["gcc", "-print-file-name=libstdc++.so.6"], stdout=subprocess.PIPE,
                               text=True).stdout.strip()
    return {"LD_PRELOAD": runtimes[0] + " " + libstdcxx,
            "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}
