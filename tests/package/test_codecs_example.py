"""The data user's example, examples/zarr_dataset.py: an xarray dataset saved to
Zarr with WEXO chunks on a real SFTP server on loopback (and in a local
directory), opened again, its sizes printed."""
import json
import os
import pathlib
import subprocess
import sys

import pytest
import wexo_engine

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "zarr_dataset.py"
VARIABLES = ["temperature", "cloud_cover", "time", "lat", "lon"]


def run_example(store, *args, env=None):
    result = subprocess.run([sys.executable, str(EXAMPLE), store, *args], capture_output=True, text=True,
                            cwd="/", env={**os.environ, **(env or {})}, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def check_output(out, store, comp_type):
    lines = out.splitlines()
    assert lines[0] == f"{store}: read back identical; chunks stored with (WexoCodec(comp_type={comp_type}),)"
    rows = {line.split()[0]: line.split()[1:] for line in lines[2:]}
    assert list(rows) == [*VARIABLES, "total"]
    raw, stored, ratio = rows["total"]
    assert float(ratio) == pytest.approx(int(raw.replace(",", "")) / int(stored.replace(",", "")), abs=0.01)
    return float(ratio)


def check_chunks_are_containers(directory, comp_type):
    chunks = sorted((directory / "temperature" / "c").rglob("*"))
    chunks = [c for c in chunks if c.is_file()]
    assert len(chunks) == 10  # 720 hours in chunks of 72
    assert all(len(wexo_engine.decode(c.read_bytes())) == 72 * 60 * 90 * 4 for c in chunks)
    codecs = json.loads((directory / "temperature" / "zarr.json").read_text())["codecs"]
    assert codecs[-1] == {"name": "wexo.wexo", "configuration": {"comp_type": comp_type}}


def test_the_example_on_the_sftp_server(sftp_server):
    store = sftp_server.url("weather.zarr")
    options = [f"-o{key}={json.dumps(value) if not isinstance(value, str) else value}"
               for key, value in sftp_server.storage_options.items() if key not in ("host", "username")]
    ratio = check_output(run_example(store, *options), store, 2)
    # The temperature's tenths of a degree compress about 3:1, cloud cover more.
    assert ratio > 2.5
    # The server's files are the test's local directory: the chunks are there.
    check_chunks_are_containers(pathlib.Path(sftp_server.root) / "weather.zarr", 2)


def test_the_example_writes_straight_to_s3(s3_server):
    # The endpoint and keys reach both the example's fsspec calls and Zarr's
    # own store through fsspec's configuration; nothing is staged locally.
    store = s3_server.url("weather.zarr")
    assert check_output(run_example(store, env=s3_server.environment()), store, 2) > 2.5
    fs = s3_server.filesystem()
    chunks = fs.find(s3_server.url("weather.zarr/temperature/c"))
    assert len(chunks) == 10
    assert all(len(wexo_engine.decode(fs.cat_file(c))) == 72 * 60 * 90 * 4 for c in chunks)


def test_the_example_in_a_local_directory_with_lz4(tmp_path):
    store = str(tmp_path / "weather.zarr")
    assert check_output(run_example(store, "--comp-type", "1"), store, 1) > 1.5
    check_chunks_are_containers(tmp_path / "weather.zarr", 1)
