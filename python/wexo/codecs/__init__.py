"""WEXO containers where data stacks look for codecs.

- `wexo.codecs.numcodecs.Wexo`: the numcodecs codec, id "wexo" (Zarr format 2
  compressor, and anything else that takes a numcodecs codec);
- `wexo.codecs.zarr.WexoCodec`: the Zarr format 3 bytes-to-bytes codec, named
  "wexo.wexo" in an array's metadata;
- `wexo.codecs.fsspec`: the fsspec compression "wexo", registered when `wexo` is
  imported.

The codecs are found by name through the entry points of the installed wheel, so
a program that only reads data never needs to import them. Each module imports
its library (numcodecs, zarr, numpy) itself; this package imports nothing.
"""
