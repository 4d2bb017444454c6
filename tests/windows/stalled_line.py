"""A pseudo-terminal whose line takes nothing, linked as COM<number> in a Wine prefix: its
terminal side is kept full by a writer beside the port, and its master is never read, so nothing
the port writes can go."""

import os
import threading
import time
import tty


class StalledLine:
    def __init__(self, prefix, number):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)
        self.link = os.path.join(prefix, "dosdevices", f"com{number}")
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.path, self.link)
        # Raw, as the port sets it: output processing would stop taking bytes before the pty is
        # full.
        self.side = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.side)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._keep_full)
        self.thread.start()
        time.sleep(0.3)  # full before the port is opened

    def _keep_full(self):
        while not self.stopping.is_set():
            try:
                os.write(self.side, bytes(64))
            except BlockingIOError:
                time.sleep(0.001)

    def close(self):
        self.stopping.set()
        self.thread.join()
        os.close(self.side)
        os.close(self.master)
        if os.path.lexists(self.link):
            os.unlink(self.link)
