"""Shared pieces of the server-link black-box tests: a daemon configured with manual
servers, and log inspection."""
import os
import time

import qxtest

LOG = "/tmp/qxui.log"
CONFIG = "/tmp/qxui.ini"


def write_config(manual_hubs, client_id="tester", ping_interval=None, ping_timeout=None, refresh=None, extra=""):
    lines = ["[General]", f"ClientId={client_id}"]
    if refresh is not None:
        lines.append(f"AutoRefreshLookupPeriod={refresh}")
    lines += ["[Settings]", f"ManualHubs={manual_hubs}", "[Transport]"]
    if ping_interval is not None:
        lines.append(f"PingInterval={ping_interval}")
    if ping_timeout is not None:
        lines.append(f"PingTimeout={ping_timeout}")
    with open(CONFIG, "w") as f:
        f.write("\n".join(lines) + "\n" + extra)


def start(manual_hubs, **kw):
    """Fresh log and config, then the daemon; returns its pid."""
    for path in (LOG,):
        if os.path.exists(path):
            os.unlink(path)
    write_config(manual_hubs, **kw)
    return qxtest.start_daemon(log=LOG, config=CONFIG)


def log_text():
    return qxtest.read(LOG) or ""


def wait_log(text, timeout=10.0):
    return qxtest.wait_for(lambda: text in log_text(), timeout=timeout)


def stop():
    qxtest.stop_daemon()


def exit_time(pid, how="EXIT", timeout=10.0):
    """Asks the daemon to end (the EXIT command or SIGTERM); seconds until it is gone."""
    import signal
    t0 = time.time()
    if how == "EXIT":
        qxtest.control("EXIT")
    else:
        os.kill(pid, signal.SIGTERM)
    qxtest.wait_for(lambda: not qxtest.alive(pid), timeout=timeout, interval=0.02)
    return time.time() - t0
