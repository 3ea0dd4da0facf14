"""Saves an xarray dataset to Zarr with WEXO chunks, opens it again, checks that
it reads back identical and prints the sizes against the raw bytes.

    python zarr_dataset.py STORE [-o KEY=VALUE ...] [--comp-type N]

STORE is a local directory or any fsspec URL: sftp://user@host:port/path/ds.zarr,
s3://bucket/ds.zarr, memory://ds.zarr. An object store (S3) is written to
directly, each chunk one PUT; another remote store is written in a local
temporary directory first, then uploaded file by file; either is opened where it lies. -o gives fsspec a storage option (values
are read as JSON where they parse: -o port=2222 -o key_filename=/home/me/.ssh/id);
fsspec's own configuration (FSSPEC_SFTP='{"key_filename": ...}' in the
environment, or its config directory) works as well.

Every variable is stored in Zarr format 3 with the codec "wexo.wexo": each chunk
is one WEXO container, and every read checks its CRC-32. Whoever opens the store
later needs only the wexo-engine package installed: Zarr finds the codec by
the name in the metadata.
"""
import argparse
import json
import os
import sys
import tempfile

import fsspec
import numpy as np
import pandas as pd
import xarray as xr
import zarr
from fsspec.implementations.local import LocalFileSystem

from wexo.codecs.zarr import WexoCodec


def weather(days=30):
    """A month of hourly temperature and cloud cover on a 0.5-degree grid, with
    the daily cycle, a north-south gradient and sensor noise of real readings."""
    time = pd.date_range("2026-01-01", periods=24 * days, freq="h")
    lat = np.arange(40.0, 70.0, 0.5, dtype=np.float32)
    lon = np.arange(-10.0, 35.0, 0.5, dtype=np.float32)
    hours = np.arange(time.size)[:, None, None]
    rng = np.random.default_rng(2026)
    temperature = (25 - 0.6 * (lat[None, :, None] - 40) + 4 * np.sin(2 * np.pi * (hours % 24 - 9) / 24)
                   + 0.05 * lon[None, None, :] + rng.normal(0, 0.3, (time.size, lat.size, lon.size)))
    cloud = np.clip(50 + 40 * np.sin(hours / 37 + lon[None, None, :] / 9) * np.cos(lat[None, :, None] / 7), 0, 100)
    return xr.Dataset(
        {"temperature": (("time", "lat", "lon"), np.round(temperature, 1).astype(np.float32), {"units": "degC"}),
         "cloud_cover": (("time", "lat", "lon"), np.broadcast_to(cloud, temperature.shape).astype(np.uint8),
                         {"units": "%"})},
        coords={"time": time, "lat": lat, "lon": lon},
    )


def storage_option(text):
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    try:
        return key, json.loads(value)
    except json.JSONDecodeError:
        return key, value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("store", help="a local directory or an fsspec URL; it is overwritten")
    parser.add_argument("-o", "--option", type=storage_option, action="append", default=[],
                        metavar="KEY=VALUE", help="a storage option for fsspec")
    parser.add_argument("--comp-type", type=int, default=2, choices=(0, 1, 2),
                        help="0 stored, 1 LZ4, 2 LZ4 HC (default)")
    args = parser.parse_args()
    fs, root = fsspec.core.url_to_fs(args.store, **dict(args.option))
    local = isinstance(fs, LocalFileSystem)

    dataset = weather()
    codec = WexoCodec(comp_type=args.comp_type)
    # Three days of the whole grid per chunk (1.5 MB of temperature).
    encoding = {name: {"compressors": [codec]} for name in dataset.variables}
    for name in dataset.data_vars:
        encoding[name]["chunks"] = (72, dataset.sizes["lat"], dataset.sizes["lon"])
    if not local and fs.async_impl:
        # An object store (S3): Zarr writes each chunk straight to its key,
        # one PUT of one container each, through its own fsspec store.
        if fs.exists(root):
            fs.rm(root, recursive=True)
        direct = zarr.storage.FsspecStore.from_url(args.store, storage_options=dict(args.option), read_only=False)
        dataset.to_zarr(direct, mode="w", zarr_format=3, consolidated=False, encoding=encoding)
    else:
        write_through_staging(dataset, fs, root, local, encoding)
    reopen_and_report(args, dataset, fs, root, local)
    return 0


def write_through_staging(dataset, fs, root, local, encoding):
    with tempfile.TemporaryDirectory() as staging:
        # Zarr writes each object where its directory must exist already,
        # which an SFTP server does not make: the store is written here, then
        # uploaded file by file (put_file makes the directories; fsspec's
        # recursive put hands the sftp filesystem directories too, which fails).
        written = root if local else os.path.join(staging, "store.zarr")
        dataset.to_zarr(written, mode="w", zarr_format=3, consolidated=False, encoding=encoding)
        if not local:
            if fs.exists(root):
                fs.rm(root, recursive=True)
            for directory, _, files in os.walk(written):
                for name in files:
                    path = os.path.join(directory, name)
                    fs.put_file(path, f"{root.rstrip('/')}/{os.path.relpath(path, written)}")


def reopen_and_report(args, dataset, fs, root, local):
    # Opened where it now lies. Given a URL, Zarr would ask fsspec for an
    # asynchronous filesystem, an option that the synchronous ones (sftp) pass
    # on to their client, which refuses it; handed the filesystem as a mapping,
    # Zarr wraps it instead.
    store = root if local else zarr.storage.FsspecStore.from_mapper(fs.get_mapper(root), read_only=True)
    if not local and not fs.async_impl:
        # Zarr runs a synchronous filesystem's calls on its worker threads, and
        # paramiko's SFTP client mixes up replies when threads share it: one
        # worker thread, then (the chunks are still decoded there, in turn).
        zarr.config.set({"threading.max_workers": 1})
    reopened = xr.open_zarr(store, consolidated=False)
    xr.testing.assert_identical(reopened.load(), dataset.load())
    print(f"{args.store}: read back identical; chunks stored with {reopened['temperature'].encoding['compressors']}")

    print(f"{'variable':12s} {'raw bytes':>12s} {'stored':>12s} {'ratio':>6s}")
    raw_total = stored_total = 0
    for name, variable in dataset.variables.items():
        # Everything under the variable's prefix: its chunks and its metadata.
        stored = fs.du(f"{root.rstrip('/')}/{name}")
        raw_total += variable.nbytes
        stored_total += stored
        print(f"{name:12s} {variable.nbytes:12,d} {stored:12,d} {variable.nbytes / stored:6.2f}")
    print(f"{'total':12s} {raw_total:12,d} {stored_total:12,d} {raw_total / stored_total:6.2f}")


if __name__ == "__main__":
    sys.exit(main())
