"""Small stateless helpers of the analysis library.

Degenerate-safe correlations, pickle files, dataset splitting and column-kind
guessing, sample data and the ranking of biased groups; called by pipeline
steps, the analysis store and user scripts.
"""

from __future__ import annotations

import os
import pickle
import secrets
import stat
from collections.abc import Callable
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np

from vexo_lanthor.core.datasets.utils import guess_cont_cat_col, split_dataset
from vexo_lanthor.kernels.correlation import safe_pearson

__all__ = [
    "abscorrcoef",
    "safecorrcoef",
    "save_obj",
    "load_obj",
    "split_dataset",
    "guess_cont_cat_col",
    "load_sample",
    "flag_biased_groups",
]


# ---------------------------------------------------------------------------
# Correlation with degenerate input
# ---------------------------------------------------------------------------


def abscorrcoef(x, y):
    """Absolute Pearson coefficient of ``x`` and ``y``; 0.0 for constant input or NaN."""
    coefficient = safe_pearson(x, y)
    # The degenerate answer is a plain float 0.0 and stays one; a computed
    # coefficient is numpy's scalar.
    if type(coefficient) is float:
        return coefficient
    return np.abs(coefficient)


def safecorrcoef(x, y):
    """Signed Pearson coefficient of ``x`` and ``y``; 0.0 for constant input or NaN."""
    return safe_pearson(x, y)


# ---------------------------------------------------------------------------
# Pickle files
# ---------------------------------------------------------------------------


def _pickle_target(name: str, path) -> Path:
    if isinstance(path, os.PathLike):
        return Path(path) / (name + ".pkl")
    # A text path is a prefix: "out/" names a folder, "out" a file-name start.
    # Anything else (None) fails here, before any file is touched.
    return Path(path + name + ".pkl")


def save_obj(obj, name, path) -> None:
    """Pickle ``obj`` (protocol 4) into the file formed from ``path``, ``name`` and ".pkl".

    A text ``path`` is a prefix (end it with a separator to name a folder); a
    ``Path`` is a folder.  The object is written to a temporary file beside the
    target, which then replaces the target, so a failed pickle leaves the old
    file (or none) rather than a truncated one.
    """
    write_files_whole((_pickle_target(name, path), lambda handle: pickle.dump(obj, handle, protocol=4)))


def _staged_file(target: Path, write: Callable[[BinaryIO], None]) -> tuple[Path, Path]:
    """Write a temporary file beside ``target`` with ``write``; gives (temporary, final target)."""
    if target.is_symlink():
        # Writing used to go through a link; keep landing on the linked file.
        target = Path(os.path.realpath(target))
    if target.exists():
        # Refuse what opening for writing would have refused (a folder, a
        # read-only file), and keep the existing file's permissions.
        open(target, "ab").close()
        mode = stat.S_IMODE(os.stat(target).st_mode)
    else:
        mode = None

    temporary = target.with_name(f".{target.name}.{secrets.token_hex(8)}.tmp")
    # 0o666 through the umask: a new target gets the permissions a plain open would give.
    # Replacing a private file: the temporary starts no wider than that file, so its
    # content is never readable by others while it is written.
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    try:
        descriptor = os.open(temporary, flags, 0o666 if mode is None else mode & 0o666)
    except OSError as error:
        # Report the file the caller asked for, not our temporary name.
        raise type(error)(error.errno, error.strerror, str(target)) from None
    try:
        with os.fdopen(descriptor, "wb") as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        if mode is not None:
            os.chmod(temporary, mode)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    return temporary, target


def write_files_whole(*files: tuple[Path, Callable[[BinaryIO], None]]) -> None:
    """Write each (target, write) pair so that no reader ever sees a partial file.

    Every content is first written by its ``write`` callable into a temporary
    file beside its target; only when all of them are written do they replace
    their targets, in the given order.  A failure while writing leaves every
    old file (or none) in place and no temporary behind.
    """
    staged: list[tuple[Path, Path]] = []
    try:
        for target, write in files:
            staged.append(_staged_file(target, write))
        for temporary, target in staged:
            os.replace(temporary, target)
    except BaseException:
        for temporary, _ in staged:
            temporary.unlink(missing_ok=True)
        raise


def load_obj(name, path):
    """Read the one object pickled in ``path`` / (``name`` + ".pkl"); ``path`` must be a ``Path``."""
    with open(path / (name + ".pkl"), "rb") as handle:
        return pickle.load(handle)


# ---------------------------------------------------------------------------
# Sample data and biased-group ranking
# ---------------------------------------------------------------------------


def _get_core_sample_data_path(folder_name: str = "sample_data") -> Path:
    """A data folder shipped inside the core package (by default the sample data).

    The analysis store finds its migration scripts with "db/migrations".  The
    folder is not checked for existence.
    """
    module_path = Path(__file__)
    if module_path.name.endswith(".py"):
        return module_path.parent / folder_name
    return module_path.parent / "vexo_lanthor" / folder_name


def load_sample(filename: str) -> Any:
    """Load a bundled sample by name: a ".pkl" file unpickled, a ".csv" file as a DataFrame.

    A bare name finds "<name>.pkl" first, then "<name>.csv"; a pickle wins over
    a table of the same name.
    """
    sample_data_path = _get_core_sample_data_path()

    def exists(ext: str) -> bool:
        return (sample_data_path / f"{filename}.{ext}").exists()

    if exists("pkl"):
        filename = filename + ".pkl"
    elif exists("csv"):
        filename = filename + ".csv"

    path = sample_data_path / filename
    # Samples are pickles, and unpickling runs code: only files of the sample
    # folder are ever opened.
    if not path.resolve().is_relative_to(sample_data_path.resolve()):
        raise ValueError(f"Sample '{filename}' is outside the sample-data folder")
    with open(path, "rb") as handle:
        if filename.endswith(".pkl"):
            return pickle.load(handle)
        if filename.endswith(".csv"):
            import pandas as pd

            return pd.read_csv(handle)
    raise ValueError(
        f"Cannot load sample '{filename}': only .pkl and .csv sample files can be loaded"
    )


def flag_biased_groups(metric_group, cutoff):
    """The most biased groups, highest score first.

    Only the top ``cutoff`` share of the scored (non-NaN) groups is examined,
    and of those only groups scoring above 0 are flagged.
    """
    scored = {group: score for group, score in metric_group.items() if not np.isnan(score)}
    group_size_biased = int(len(scored) * cutoff)
    # sorted() stays stable with reverse=True: equal scores keep mapping order.
    ranking = sorted(scored, key=scored.__getitem__, reverse=True)
    top_biased = ranking[: max(group_size_biased, 0)]
    return [group for group in top_biased if scored[group] > 0]
