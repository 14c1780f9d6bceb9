"""What the real-kernel end-to-end test boots: Debian's kernel and the modules it needs,
fetched once into a cache, and an initramfs built from busybox, those modules, the
client binary with its shared libraries and the guest scenario scripts.

Nothing here needs root or a loop device: the kernel package is unpacked with dpkg-deb
and tar, and the initramfs is written as a "newc" cpio archive directly.
"""
import fcntl
import os
import re
import shutil
import stat
import subprocess
import tempfile

# Modules the guest loads; their dependencies are added from each module's own
# "depends=" record, so the list names only what the scenarios use.
GUEST_MODULES = ["usbip-core", "vhci-hcd", "cdc-acm", "snd-usb-audio", "e1000"]
# Modules copied into the guest (with their dependencies) but loaded only by the scenarios
# that use them: the kernel's virtual video capture driver and the USB video class driver.
OPTIONAL_MODULES = ["vivid", "uvcvideo"]

KERNEL_META_PACKAGE = "linux-image-amd64"


class Unavailable(Exception):
    """Something the test needs cannot be had here (no qemu, no kernel package):
    the test is skipped, never passed."""


def _run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def kernel_package_name():
    """The versioned image package that the meta package depends on, from apt's local
    lists (no network)."""
    override = os.environ.get("QX_E2E_KERNEL_PACKAGE")
    if override:
        return override
    for attempt in range(2):
        try:
            r = _run(["apt-cache", "depends", KERNEL_META_PACKAGE], timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise Unavailable(f"apt-cache: {e}")
        for line in r.stdout.splitlines():
            m = re.match(r"\s*Depends:\s*(linux-image-[0-9][^\s]*-amd64)\s*$", line)
            if m:
                return m.group(1)
        # A machine whose package lists were never fetched knows no such package yet.
        if attempt == 0 and os.geteuid() == 0:
            try:
                _run(["apt-get", "update"], timeout=300)
            except (OSError, subprocess.TimeoutExpired):
                break
    raise Unavailable(f"apt-cache finds no image package behind {KERNEL_META_PACKAGE}")


def _modinfo_depends(path):
    """The "depends=" record of a module's .modinfo section (comma separated names)."""
    with open(path, "rb") as f:
        data = f.read()
    m = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
    if not m or not m.group(1):
        return []
    return [d for d in m.group(1).decode().split(",") if d]


def _norm(name):
    return name.replace("-", "_")


def module_closure(modules_root, wanted):
    """Module files (relative to modules_root) for the wanted names and everything they
    depend on, in a load order: dependencies first."""
    index = {}
    for dirpath, _, files in os.walk(modules_root):
        for f in files:
            if f.endswith(".ko"):
                index[_norm(f[:-3])] = os.path.relpath(os.path.join(dirpath, f), modules_root)
    order, seen = [], set()

    def visit(name, chain):
        key = _norm(name)
        if key in seen:
            return
        if key in chain:
            raise RuntimeError(f"module dependency loop through {name}")
        if key not in index:
            raise Unavailable(f"kernel package has no module {name}")
        rel = index[key]
        for dep in _modinfo_depends(os.path.join(modules_root, rel)):
            visit(dep, chain | {key})
        seen.add(key)
        order.append(rel)

    for w in wanted:
        visit(w, frozenset())
    return order


class Kernel:
    def __init__(self, root):
        self.root = root
        with open(os.path.join(root, "version")) as f:
            self.version = f.read().strip()
        self.vmlinuz = os.path.join(root, "vmlinuz")
        self.modules_dir = os.path.join(root, "modules")
        with open(os.path.join(root, "load-order")) as f:
            self.load_order = [l.strip() for l in f if l.strip()]


def fetch_kernel(cache):
    """Returns the cached Kernel, downloading and unpacking the image package the first
    time. Concurrent test runs share the cache under a lock."""
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        package = kernel_package_name()
        root = os.path.join(cache, package)
        wanted_file = os.path.join(root, "wanted")
        if os.path.exists(os.path.join(root, "ready")):
            with open(wanted_file) as f:
                if f.read().split() == GUEST_MODULES + OPTIONAL_MODULES:
                    return Kernel(root)
        shutil.rmtree(root, ignore_errors=True)
        deb = _download(cache, package)
        _unpack(deb, root)
        return Kernel(root)


def _download(cache, package):
    debdir = os.path.join(cache, "deb")
    os.makedirs(debdir, exist_ok=True)
    for f in os.listdir(debdir):
        if f.startswith(package + "_") and f.endswith(".deb"):
            return os.path.join(debdir, f)
    try:
        r = _run(["apt-get", "download", package], cwd=debdir, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Unavailable(f"apt-get download {package}: {e}")
    debs = [f for f in os.listdir(debdir) if f.startswith(package + "_") and f.endswith(".deb")]
    if r.returncode != 0 or not debs:
        raise Unavailable(f"apt-get download {package} failed: {r.stderr.strip()[-400:]}")
    return os.path.join(debdir, debs[0])


def _unpack(deb, root):
    """Keeps only vmlinuz and the modules the guest needs (the whole tree is ~400 MB)."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(root)) as tmp:
        cmd = (f"dpkg-deb --fsys-tarfile '{deb}' | tar -x -C '{tmp}' "
               "--wildcards './boot/vmlinuz-*' './lib/modules/*'")
        r = _run(["bash", "-o", "pipefail", "-c", cmd], timeout=600)
        if r.returncode != 0:
            raise Unavailable(f"cannot unpack {deb}: {r.stderr.strip()[-400:]}")
        versions = os.listdir(os.path.join(tmp, "lib", "modules"))
        if len(versions) != 1:
            raise Unavailable(f"unexpected module trees in {deb}: {versions}")
        version = versions[0]
        src_modules = os.path.join(tmp, "lib", "modules", version)
        order = module_closure(src_modules, GUEST_MODULES)
        optional = [m for m in module_closure(src_modules, OPTIONAL_MODULES) if m not in order]
        staging = root + ".new"
        shutil.rmtree(staging, ignore_errors=True)
        os.makedirs(os.path.join(staging, "modules"))
        shutil.copy(os.path.join(tmp, "boot", f"vmlinuz-{version}"), os.path.join(staging, "vmlinuz"))
        for rel in order + optional:
            os.makedirs(os.path.join(staging, "modules", os.path.dirname(rel)), exist_ok=True)
            shutil.copy(os.path.join(src_modules, rel), os.path.join(staging, "modules", rel))
        for f in ("modules.builtin", "modules.builtin.modinfo", "modules.order"):
            if os.path.exists(os.path.join(src_modules, f)):
                shutil.copy(os.path.join(src_modules, f), os.path.join(staging, "modules", f))
        with open(os.path.join(staging, "version"), "w") as f:
            f.write(version + "\n")
        with open(os.path.join(staging, "load-order"), "w") as f:
            f.write("\n".join(order) + "\n")
        with open(os.path.join(staging, "wanted"), "w") as f:
            f.write(" ".join(GUEST_MODULES + OPTIONAL_MODULES) + "\n")
        open(os.path.join(staging, "ready"), "w").close()
        os.rename(staging, root)


# ---------------------------------------------------------------------------------
# initramfs


class Cpio:
    """A "newc" cpio archive written in order; parents are added before children and
    everything belongs to root."""

    def __init__(self, path):
        self._f = open(path, "wb")
        self._ino = 1
        self._dirs = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name_b = name.encode() + b"\0"
        fields = [self._ino, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(data),
                  0, 0, rdev[0], rdev[1], len(name_b), 0]
        self._ino += 1
        hdr = b"070701" + b"".join(b"%08X" % v for v in fields)
        self._f.write(hdr + name_b)
        self._f.write(b"\0" * ((4 - (len(hdr) + len(name_b)) % 4) % 4))
        self._f.write(data)
        self._f.write(b"\0" * ((4 - len(data) % 4) % 4))

    def mkdir(self, path, mode=0o755):
        path = path.strip("/")
        if not path or path in self._dirs:
            return
        self.mkdir(os.path.dirname(path))
        self._dirs.add(path)
        self._entry(path, stat.S_IFDIR | mode)

    def file(self, path, data, mode=0o644):
        path = path.strip("/")
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFREG | mode, data)

    def copy(self, path, source, mode=None):
        with open(source, "rb") as f:
            data = f.read()
        if mode is None:
            mode = stat.S_IMODE(os.stat(source).st_mode)
        self.file(path, data, mode)

    def symlink(self, path, target):
        path = path.strip("/")
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, path, major, minor, mode=0o600):
        path = path.strip("/")
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFCHR | mode, rdev=(major, minor))

    def close(self):
        self._entry("TRAILER!!!", 0)
        self._f.close()


def shared_libraries(binary):
    """The shared objects a dynamic binary loads (its interpreter included), as the
    paths the loader finds them under; empty for a static binary."""
    r = _run(["ldd", binary], timeout=60)
    if r.returncode != 0:
        if "not a dynamic executable" in (r.stdout + r.stderr):
            return []
        raise RuntimeError(f"ldd {binary}: {r.stderr.strip()}")
    libs = []
    for line in r.stdout.splitlines():
        line = line.strip()
        if "not found" in line:
            raise RuntimeError(f"{binary}: {line}")
        m = re.match(r"\S+ => (/\S+) \(0x", line) or re.match(r"(/\S+) \(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def _without_debug_info(binary):
    """The binary's bytes without debug sections: a smaller initramfs boots faster under
    software emulation (the guest has no debugger anyway)."""
    strip = shutil.which("strip")
    if not strip:
        with open(binary, "rb") as f:
            return f.read()
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "stripped")
        r = _run([strip, "--strip-debug", "-o", out, binary], timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"strip {binary}: {r.stderr.strip()}")
        with open(out, "rb") as f:
            return f.read()


def find_busybox():
    for p in (os.environ.get("QX_E2E_BUSYBOX"), "/bin/busybox", "/usr/bin/busybox"):
        if p and os.path.exists(p):
            if shared_libraries(p):
                raise Unavailable(f"{p} is not static (install busybox-static)")
            return p
    raise Unavailable("no busybox (install busybox-static)")


def build_initramfs(path, kernel, binaries, guest_dir):
    """Writes the initramfs: busybox (its applets are linked by /init), the kernel's
    modules, each binary at /usr/bin/<name> with its shared libraries at their own
    paths, and the guest scripts from guest_dir under /e2e (guest_dir/init is /init).

    binaries: {name in the guest: path on the host}."""
    busybox = find_busybox()
    a = Cpio(path)
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "proc", "sys", "dev", "tmp", "run", "root",
              "etc", "var", "mnt"):
        a.mkdir(d, 0o1777 if d == "tmp" else 0o755)
    a.symlink("var/run", "/run")
    a.chardev("dev/console", 5, 1)
    a.chardev("dev/null", 1, 3, 0o666)
    a.copy("bin/busybox", busybox, 0o755)
    a.symlink("bin/sh", "busybox")
    a.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    a.file("etc/group", b"root:x:0:\n")
    a.file("etc/hosts", b"127.0.0.1 localhost\n")

    mod_base = f"lib/modules/{kernel.version}"
    for dirpath, _, files in os.walk(kernel.modules_dir):
        for f in sorted(files):
            src = os.path.join(dirpath, f)
            a.copy(f"{mod_base}/{os.path.relpath(src, kernel.modules_dir)}", src, 0o644)
    a.file("etc/qx-modules", "".join(os.path.basename(m)[:-3] + "\n" for m in kernel.load_order).encode())

    libs = {}
    for name, src in binaries.items():
        a.file(f"usr/bin/{name}", _without_debug_info(src), 0o755)
        for lib in shared_libraries(src):
            libs[lib] = True
    for lib in libs:
        a.copy(lib, os.path.realpath(lib), 0o755)

    for f in sorted(os.listdir(guest_dir)):
        src = os.path.join(guest_dir, f)
        if f == "init":
            a.copy("init", src, 0o755)
        elif f.endswith(".sh"):
            a.copy(f"e2e/{f}", src, 0o755)
    a.close()
