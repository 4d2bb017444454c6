"""Bench machines and a farm station in network namespaces of their own, for the farm tests.

Every machine is a process in new network, mount and UTS namespaces (unshare -n -m -u) with a
veth pair to a bridge in a hub namespace, a private address in 10.77.0.0/24 that exists only
inside these namespaces, its own host name, an empty resolv.conf, tmpfs over /run/dbus and
/run/avahi-daemon, its own system bus (dbus-daemon --system) and, unless asked otherwise, its
own avahi-daemon on its veth only (no wide-area, no IPv6). A bench machine runs brenvik-sim
behind ser2net, which announces the connection by DNS-SD (mdns: true).

Everything started is remembered and ended by close(): SIGTERM, then SIGKILL after a short
wait (ser2net ignores SIGTERM after a configuration error). The namespaces and their veth
pairs go with their last process.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

SKIP = 77
NEEDED = ["unshare", "nsenter", "ip", "dbus-daemon", "avahi-daemon", "ser2net"]

AVAHI_CONF = """[server]
host-name={host}
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no

[rlimits]
"""


class Skip(Exception):
    """The machine cannot make namespaces, veths or run the daemons: the test is skipped."""


def check_available():
    if os.geteuid() != 0:
        raise Skip("needs root (network and mount namespaces, veth pairs)")
    missing = [tool for tool in NEEDED if shutil.which(tool) is None]
    if missing:
        raise Skip("missing: " + ", ".join(missing) + " (scripts/setup.sh installs them)")


class Machine:
    def __init__(self, farm, name, index, pid):
        self.farm = farm
        self.name = name
        self.index = index
        self.pid = pid
        self.address = "10.77.0.%d" % index
        self.dir = os.path.join(farm.dir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.connections = []

    def enter(self, argv):
        return ["nsenter", "-t", str(self.pid), "-n", "-m", "-u", "--"] + list(argv)

    def run(self, argv, **kwargs):
        """A process of this machine's, ended by the farm's close()."""
        return self.farm.spawn(self.enter(argv), **kwargs)

    def check(self, argv):
        subprocess.run(self.enter(argv), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=10)

    def start_bus(self):
        self.run(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                 stdout=subprocess.DEVNULL, stderr=self.farm.log(self.name + "-dbus"))
        self.farm.wait_for(lambda: self.farm.exists_in(self, "/run/dbus/system_bus_socket"), 5,
                           self.name + ": the system bus did not start")

    def start_avahi(self):
        conf = os.path.join(self.dir, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write(AVAHI_CONF.format(host=self.name))
        self.avahi_log = os.path.join(self.farm.dir, self.name + "-avahi.log")
        self.avahi = self.run(["avahi-daemon", "-f", conf, "--no-chroot", "--no-drop-root", "--no-rlimits",
                               "--no-proc-title"], stdout=subprocess.DEVNULL,
                              stderr=self.farm.log(self.name + "-avahi"))

    def wait_avahi(self):
        """Until the daemon has claimed its host name and serves clients."""
        def ready():
            with open(self.avahi_log, errors="replace") as f:
                return "Server startup complete" in f.read()
        self.farm.wait_for(ready, 10, self.name + ": avahi-daemon did not start")

    def board(self, service, port, rfc2217=True, flash_ms=0, once=True):
        """A simulated board behind ser2net on `port`, announced as `service`; returns the file the
        board saves each whole image it received to. `once`: the board ends after one upgrade (a
        second one would fail), else it takes the next upgrade too (the next board on a jig)."""
        link = os.path.join(self.dir, service + ".pty")
        saved = os.path.join(self.dir, service + ".bin")
        self.run([self.farm.sim] + (["--once"] if once else []) + ["--flash-ms", str(flash_ms), "--save", saved, "--link", link] + (["--trace"] if os.environ.get("BRENVIK_FARM_TRACE") else []),
                 stdout=subprocess.DEVNULL, stderr=self.farm.log(self.name + "-" + service + "-sim"))
        self.farm.wait_for(lambda: os.path.islink(link), 5, service + ": the simulator made no link")
        stack = "telnet(rfc2217),tcp(nodelay)" if rfc2217 else "telnet,tcp(nodelay)"
        self.connections.append(
            "connection: &%s\n"
            "    accepter: %s,%d\n"
            "    connector: serialdev,%s,19200n81,local\n"
            "    options:\n"
            "      kickolduser: false\n"
            "      chardelay: false\n"
            "      mdns: true\n"
            "      mdns-name: %s\n" % (service.replace("-", "_"), stack, port, link, service))
        return saved

    def start_ser2net(self):
        conf = os.path.join(self.dir, "ser2net.yaml")
        with open(conf, "w") as f:
            f.write("%YAML 1.1\n---\n" + "\n".join(self.connections))
        self.ser2net = self.run(["ser2net", "-n", "-d", "-c", conf, "-P", os.path.join(self.dir, "ser2net.pid")],
                                stdout=subprocess.DEVNULL, stderr=self.farm.log(self.name + "-ser2net"))
        return self.ser2net

    def restart_ser2net(self):
        """ser2net ended and started again: its announcements withdrawn and made anew."""
        self.ser2net.terminate()
        self.ser2net.wait(5)
        return self.start_ser2net()

    def restart_avahi(self):
        """The Avahi daemon ended and started again (a package upgrade, a crash)."""
        self.avahi.terminate()
        self.avahi.wait(5)
        self.start_avahi()
        self.wait_avahi()


class Farm:
    def __init__(self, sim):
        self.sim = sim
        self.dir = tempfile.mkdtemp(prefix="brenvik-farm-")
        self.processes = []
        self.logs = []
        self.machines = []
        empty = os.path.join(self.dir, "resolv.conf")
        open(empty, "w").close()
        self.resolv = empty
        os.makedirs("/run/avahi-daemon", exist_ok=True)  # a mount point only: a tmpfs goes over it
        self.hub = self.keeper("hub")
        self.hub_enter = ["nsenter", "-t", str(self.hub), "-n", "--"]
        try:
            subprocess.run(self.hub_enter + ["ip", "link", "add", "br0", "type", "bridge"], check=True,
                           stderr=subprocess.PIPE, timeout=10)
        except subprocess.CalledProcessError as e:
            raise Skip("cannot make a bridge in a network namespace: " + e.stderr.decode().strip())
        self.hub_ip(["link", "set", "br0", "up"])

    def hub_ip(self, args):
        subprocess.run(self.hub_enter + ["ip"] + args, check=True, stderr=subprocess.PIPE, timeout=10)

    def log(self, name):
        f = open(os.path.join(self.dir, name + ".log"), "w")
        self.logs.append(f)
        return f

    def spawn(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(argv, **kwargs)
        self.processes.append(p)
        return p

    def keeper(self, name):
        """A process that holds new namespaces; unshare execs `sleep` in them, so its PID is theirs."""
        try:
            p = self.spawn(["unshare", "-n", "-m", "-u", "--propagation", "private", "--", "sleep", "600"])
        except OSError as e:
            raise Skip("cannot run unshare: %s" % e)
        # Ready once its network namespace is another than ours.
        mine = os.readlink("/proc/self/ns/net")
        self.wait_for(lambda: p.poll() is not None or os.readlink("/proc/%d/ns/net" % p.pid) != mine, 5,
                      name + ": unshare made no namespace")
        if p.poll() is not None:
            raise Skip("unshare -n -m -u failed (no namespaces here?)")
        return p.pid

    def machine(self, name, bus=True, avahi=True):
        index = len(self.machines) + 2
        pid = self.keeper(name)
        m = Machine(self, name, index, pid)
        self.machines.append(m)
        veth = "v%d" % index
        try:
            self.hub_ip(["link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", str(pid)])
        except subprocess.CalledProcessError as e:
            raise Skip("cannot make a veth pair: " + e.stderr.decode().strip())
        self.hub_ip(["link", "set", veth, "master", "br0", "up"])
        m.check(["sh", "-c",
                 "hostname %s && ip link set lo up && ip addr add %s/24 dev eth0 && ip link set eth0 up && "
                 "mount -t tmpfs tmpfs /run/dbus && mount -t tmpfs tmpfs /run/avahi-daemon && "
                 "mount --bind %s /etc/resolv.conf" % (name, m.address, self.resolv)])
        if bus:
            m.start_bus()
        if bus and avahi:
            m.start_avahi()
        return m

    def exists_in(self, machine, path):
        return subprocess.run(machine.enter(["test", "-e", path]), timeout=10).returncode == 0

    @staticmethod
    def wait_for(condition, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.02)
        raise AssertionError(what)

    def close(self):
        # Newest first: the programs, then the daemons, the namespaces' keepers last.
        for p in reversed(self.processes):
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 2
        for p in reversed(self.processes):
            try:
                p.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for f in self.logs:
            f.close()
        if os.environ.get("BRENVIK_FARM_KEEP"):
            print("farm: logs kept in " + self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
