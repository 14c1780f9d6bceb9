"""A private X display for window tests: Xvfb picks a free display number itself and tells us
through a pipe, so parallel tests never collide."""
import os
import subprocess


def start_xvfb(**extra_env):
    """Starts Xvfb (1024x768x24, no TCP); returns (process, env) where env names the display,
    drops WAYLAND_DISPLAY and adds extra_env."""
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
    env = dict(os.environ, DISPLAY=":" + number.decode().strip(), **extra_env)
    env.pop("WAYLAND_DISPLAY", None)
    return xvfb, env


def stop(*procs):
    """Terminates the given processes (window manager first, then Xvfb) and reaps them."""
    for p in procs:
        p.terminate()
        p.wait(timeout=10)
