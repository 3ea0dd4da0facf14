"""Large local files read by several threads into one new bytes object: the
bytes are the file's, and a file that is not the length its status gave is
left to the ordinary read."""
import contextlib
import errno
import os

import pytest

from wexo import parallel_read
from wexo.local_storage import LocalStorage

MIB = 1 << 20


@contextlib.contextmanager
def descriptor(path, flags=os.O_RDONLY):
    fd = os.open(path, flags)
    try:
        yield fd
    finally:
        os.close(fd)


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A file just over the parallel size, its length no multiple of any part,
    every 4 KiB of it different so that a part read to the wrong place shows."""
    size = parallel_read.PARALLEL_FROM + 3 * MIB + 7
    content = b"".join(i.to_bytes(4, "little") * 1024 for i in range(size // 4096 + 1))[:size]
    path = tmp_path_factory.mktemp("read") / "large"
    path.write_bytes(content)
    return str(path), content


@pytest.mark.parametrize("threads", [2, 3, 4, 7])
def test_parts_read_by_threads_make_the_file(large, threads):
    path, content = large
    with descriptor(path) as fd:
        data = parallel_read.read_new_bytes(fd, len(content), threads)
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0  # the caller's read would start where it was
    assert type(data) is bytes and data == content
    assert LocalStorage().read(path, threads)[0] == content


def test_a_file_of_another_length_than_its_status_said_is_left_to_the_caller(large):
    # The status and the reads disagree when the file changes in between:
    # shorter (a part meets the end early) or longer (a byte past the end).
    path, content = large
    with descriptor(path) as fd:
        assert parallel_read.read_new_bytes(fd, len(content) + 1, 4) is None
        assert parallel_read.read_new_bytes(fd, len(content) - 1, 4) is None


def test_parts_whose_thread_cannot_start_are_read_by_the_caller(large, monkeypatch):
    # Thread creation fails under a process or memory limit: the read goes on
    # with the threads it has, and still returns the whole file.
    import threading
    path, content = large
    real_start = threading.Thread.start
    started = []

    def start_once(thread):
        if started:
            raise RuntimeError("can't start new thread")
        started.append(thread)
        real_start(thread)

    monkeypatch.setattr(threading.Thread, "start", start_once)
    with descriptor(path) as fd:
        assert parallel_read.read_new_bytes(fd, len(content), 4) == content
    assert len(started) == 1


def test_a_failed_read_raises_its_error(large):
    path, content = large
    with descriptor(path, os.O_WRONLY) as fd:  # pread on it fails in every thread
        with pytest.raises(OSError) as failure:
            parallel_read.read_new_bytes(fd, len(content), 4)
    assert failure.value.errno == errno.EBADF


def test_smaller_files_and_one_thread_take_the_ordinary_read(large, tmp_path):
    path, content = large
    small = tmp_path / "small"
    small.write_bytes(content[:parallel_read.PARALLEL_FROM - 1])
    for name, size, threads in [(small, parallel_read.PARALLEL_FROM - 1, 4), (path, len(content), 1)]:
        with descriptor(name) as fd:
            assert parallel_read.read_new_bytes(fd, size, threads) is None
