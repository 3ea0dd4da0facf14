"""Real file servers on loopback for the tests of remote paths: OpenSSH's sshd
serving SFTP, and moto's standalone S3 server. Each is started by a session
fixture of conftest.py and stopped when the session ends. Both listen on
127.0.0.1 only, on a port the kernel picked free a moment before.
"""
import contextlib
import getpass
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

STARTUP_SECONDS = 30


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(probe, what, process, log_path):
    """Polls `probe` until it returns true; fails with the server's log when the
    server exits or the deadline passes."""
    deadline = time.monotonic() + STARTUP_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            break
        with contextlib.suppress(OSError):
            if probe():
                return
        time.sleep(0.05)
    stop(process)
    with open(log_path, errors="replace") as f:
        log = f.read()
    raise RuntimeError(f"{what} did not start (exit status {process.poll()}):\n{log}")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def find_program(name, *places):
    found = shutil.which(name) or next((p for p in places if os.path.exists(p)), None)
    if found is None:
        raise FileNotFoundError(f"{name} is not installed")
    return found


class SftpServer:
    """OpenSSH's sshd on a loopback port, serving SFTP to one user with one key.

    `root` is a local directory that the tests fill or read directly; the
    server sees it under the same absolute path, so `url(path)` is that path
    behind sftp://. `username` is the login, by default the tests' own user;
    another one (an ordinary user, where the tests run as root) owns `root`,
    and `workdir` must then be a directory that user can pass through."""

    def __init__(self, workdir, username=None):
        self.host = "127.0.0.1"
        self.port = free_loopback_port()
        self.username = username or getpass.getuser()
        self.root = os.path.join(workdir, "served")
        os.makedirs(self.root)
        keys = os.path.join(workdir, "keys")
        os.makedirs(keys, mode=0o700)
        if self.username != getpass.getuser():
            import pwd
            user = pwd.getpwnam(self.username)
            os.chown(self.root, user.pw_uid, user.pw_gid)
            os.chmod(keys, 0o755)  # sshd reads authorized_keys as the user
        self.key_filename = os.path.join(keys, "user_ed25519")
        host_key = os.path.join(keys, "host_ed25519")
        keygen = find_program("ssh-keygen")
        for path in (self.key_filename, host_key):
            subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-C", "wexo-test", "-f", path], check=True)
        authorized = os.path.join(keys, "authorized_keys")
        shutil.copyfile(self.key_filename + ".pub", authorized)
        os.chmod(authorized, 0o644)
        config = os.path.join(workdir, "sshd_config")
        with open(config, "w") as f:
            f.write(f"""\
ListenAddress 127.0.0.1:{self.port}
HostKey {host_key}
PidFile none
AuthorizedKeysFile {authorized}
AllowUsers {self.username}
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
Subsystem sftp internal-sftp
LogLevel ERROR
""")
        # sshd refuses to start without its privilege-separation directory;
        # a fresh root or a tmpfs /run does not have it.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        sshd = find_program("sshd", "/usr/sbin/sshd")
        # sshd 9.8 and later shut out for a while an address whose connections
        # failed to log in or closed early, and every test connects from
        # 127.0.0.1: the tests of refused logins and of a stopped server must
        # not lock the others out. An older sshd does not know the option.
        with open(config, "a") as f:
            f.write("PerSourcePenalties no\n")
        if subprocess.run([sshd, "-t", "-f", config], capture_output=True).returncode != 0:
            with open(config) as f:
                kept = f.read().replace("PerSourcePenalties no\n", "")
            with open(config, "w") as f:
                f.write(kept)
        self.log_path = os.path.join(workdir, "sshd.log")
        with open(self.log_path, "wb") as log:
            # sshd must be started by its absolute path: it re-executes itself.
            self.process = subprocess.Popen([os.path.abspath(sshd), "-D", "-e", "-f", config],
                                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_for(self.answers, "sshd", self.process, self.log_path)
        self.storage_options = {"host": self.host, "port": self.port, "username": self.username,
                                "key_filename": self.key_filename, "look_for_keys": False,
                                "allow_agent": False}

    def answers(self):
        with socket.create_connection((self.host, self.port), timeout=1) as s:
            return s.recv(64).startswith(b"SSH-2.0")

    def url(self, path=""):
        """The sftp:// URL of `path`, relative to `root` (or already under it)."""
        full = os.path.join(self.root, path)
        return f"sftp://{self.username}@{self.host}:{self.port}{full}"

    def environment(self):
        """Environment variables through which fsspec, in a child process, gets
        the key to log in with (fsspec's own configuration mechanism)."""
        import json
        options = {k: v for k, v in self.storage_options.items() if k not in ("host", "port", "username")}
        return {"FSSPEC_SFTP": json.dumps(options)}

    def processes(self):
        """The server's processes: the listener and every session's."""
        found, children = [self.process.pid], {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                with contextlib.suppress(OSError), open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rpartition(")")[2].split()[1])
                    children.setdefault(parent, []).append(int(entry))
        for pid in found:
            found.extend(children.get(pid, []))
        return found

    def close(self):
        with contextlib.suppress(OSError):
            for pid in self.processes():
                os.kill(pid, signal.SIGCONT)
        stop(self.process)


class S3Server:
    """moto's standalone S3 server on a loopback port, holding one bucket.

    `reset()` empties the server (moto's own POST /moto-api/reset) and makes
    the bucket again: each test starts from a server that has only it."""

    def __init__(self, workdir, env=None):
        """`env`: more of the server's environment (moto's own settings)."""
        self.port = free_loopback_port()
        self.endpoint_url = f"http://127.0.0.1:{self.port}"
        self.log_path = os.path.join(workdir, "moto.log")
        # This interpreter's moto, never a moto_server found on PATH: that one
        # may be another interpreter's, with its own botocore.
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1",
                                             "-p", str(self.port)], env=dict(os.environ, **(env or {})),
                                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_for(self.answers, "moto_server", self.process, self.log_path)
        self.storage_options = {"endpoint_url": self.endpoint_url, "key": "testing", "secret": "testing",
                                "client_kwargs": {"region_name": "us-east-1"}}
        self.bucket = "wexo-tests"

    def answers(self):
        with urllib.request.urlopen(self.endpoint_url + "/", timeout=1) as response:
            return response.status == 200

    def filesystem(self):
        import s3fs
        return s3fs.S3FileSystem(skip_instance_cache=True, **self.storage_options)

    def reset(self):
        request = urllib.request.Request(self.endpoint_url + "/moto-api/reset", method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            assert response.status == 200
        # What this process's s3fs listed before the reset is gone.
        import s3fs
        s3fs.S3FileSystem.clear_instance_cache()
        self.client("create_bucket", Bucket=self.bucket)

    def client(self, method, **kwargs):
        """One S3 call as botocore names it, through s3fs's client: the
        requests the tests make for what fsspec does not expose (uploads in
        progress, bucket settings). In us-east-1 a bucket is made without a
        location, which s3fs's mkdir would give it."""
        return self.filesystem().call_s3(method, **kwargs)

    def client_error(self):
        """None when s3fs can talk to the server, else the text of what creating
        a client raised (an s3fs whose aiobotocore predates its botocore raises
        a TypeError there)."""
        try:
            self.reset()
        except TypeError as e:
            return f"s3fs cannot create a client: TypeError: {e}"
        return None

    def url(self, key=""):
        return f"s3://{self.bucket}/{key}"

    def environment(self):
        import json
        return {"FSSPEC_S3": json.dumps(self.storage_options)}

    def close(self):
        stop(self.process)
