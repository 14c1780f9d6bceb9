"""A private X display for window tests: Xvfb picks a free display number itself and tells us
through a pipe, so parallel tests never collide."""
import os
import subprocess
import time


def start_xvfb(**extra_env):
    """Starts Xvfb (1024x768x24, no TCP); returns (process, env) where env names the display,
    drops WAYLAND_DISPLAY and adds extra_env. A server that dies before it names its display
    (on a loaded machine its keymap compiler sometimes fails: "Failed to activate virtual
    core keyboard") is started again, a few times at most."""
    for _ in range(4):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-ac", "-nolisten", "tcp",
                                 "-screen", "0", "1024x768x24"], pass_fds=(write_fd,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if number.strip().isdigit():
            break
        xvfb.kill()
        xvfb.wait(timeout=10)
    else:
        raise RuntimeError("Xvfb did not start")
    env = dict(os.environ, DISPLAY=":" + number.decode().strip(), **extra_env)
    env.pop("WAYLAND_DISPLAY", None)
    return xvfb, env


def start_openbox(env, timeout=60.0):
    """Starts openbox on env's display and returns it once it manages windows (it has set the
    root's _NET_SUPPORTING_WM_CHECK): before that, activation, focus and alt+F4 reach nothing,
    and a window mapped meanwhile gets no frame until openbox adopts it. One that exits first
    is started again, a few times at most. None when none is ready within the time."""
    deadline = time.monotonic() + timeout
    for _ in range(4):
        wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while time.monotonic() < deadline and wm.poll() is None:
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
                                 text=True, timeout=30).stdout
            if "window id" in out:
                return wm
            time.sleep(0.05)
        if wm.poll() is None:
            wm.kill()
            wm.wait(timeout=10)
            break
    return None


def popup_menu_open(env, classname="qxui"):
    """True while a popup menu of the named program is mapped. Keys meant for a menu must wait
    for it: sent earlier, a slow client hands them to the window below and the menu then
    waits for nothing."""
    windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--classname", classname],
                             env=env, capture_output=True, text=True, timeout=15).stdout.split()
    for window in windows:
        kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], env=env, capture_output=True,
                              text=True, timeout=15).stdout
        if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in kind:
            return True
    return False


def stop(*procs):
    """Terminates the given processes (window manager first, then Xvfb) and reaps them."""
    for p in procs:
        p.terminate()
        p.wait(timeout=10)
