"""Argument configuration

The analysis configuration file supplies, section by section, the arguments
that callers leave out of decorated dataset factories and scans; every such
call leaves a record of the arguments it really ran with.  A second stack names
the pipeline run in progress.  Analysts load and clear configurations from
their scripts; the database event handlers read the records.
"""

from __future__ import annotations

import copy
import functools
import inspect
import json
import os
import uuid
from contextlib import contextmanager
from dataclasses import dataclass, fields, is_dataclass
from inspect import Parameter, Signature
from pathlib import Path
from typing import Any, Callable, Dict, Generator, Iterator, List, Mapping, Optional, TypeVar

import pandas as pd

from vexo_lanthor.core.biasparams import BiasParams

# The four process-wide records.  They are only ever appended to, popped from
# or emptied in place: other modules may hold references to them.
_current_config: List[Any] = []
_current_overriden_config: Dict[str, Dict[str, Any]] = {}
_current_scan_names: List[str] = []
_current_pipeline_and_run_ids: List["PipelineDetails"] = []


# ---------------------------------------------------------------------------
# Configuration stack
# ---------------------------------------------------------------------------


def _read_config(src: str | Path) -> Any:
    path = os.fspath(src) if isinstance(src, os.PathLike) else str(src)
    with open(path, "rb") as handle:
        # json decodes bytes itself: UTF-8 (with or without BOM), UTF-16, UTF-32.
        return json.load(handle)


def _remove_by_identity(stack: list, entry: object) -> None:
    # Scan from the top: the entry a block pushed is normally the last one, but
    # a load or clear inside the block may have changed what lies above it.
    for index in range(len(stack) - 1, -1, -1):
        if stack[index] is entry:
            del stack[index]
            return


def load_config(src: str | Path) -> Dict:
    """Load a configuration"""
    config = _read_config(src)
    _current_config.append(config)
    return config


@contextmanager
def vexo_config(src: str | Path) -> Iterator[None]:
    """Make the configuration in ``src`` the active one for one ``with`` block.

    The end of the block removes the very entry that the block added, wherever
    it now is on the stack, and nothing else; if a ``clear_config`` in the block
    already removed it, nothing is removed and no error hides the block's own.
    """
    config = _read_config(src)
    _current_config.append(config)
    try:
        yield None
    finally:
        _remove_by_identity(_current_config, config)


def get_config() -> Optional[Dict]:
    if _current_config:
        return _current_config[-1]
    return None


def clear_config() -> None:
    _current_config.clear()


# ---------------------------------------------------------------------------
# Configuration-filled arguments
# ---------------------------------------------------------------------------

FuncT = TypeVar("FuncT", bound=Callable[..., Any])


# How records show the dataset kinds, filled by the modules that define them (the configuration sits
# below the datasets and never imports them): pairs of a class and its description.
_DATA_DESCRIPTIONS: List[tuple[type, Callable[[Any], Dict[str, Any]]]] = []


def register_data_description(kind: type, describe: Callable[[Any], Dict[str, Any]]) -> None:
    """Have records show an instance of ``kind`` (a subclass included) as ``describe(instance)``."""
    _DATA_DESCRIPTIONS.append((kind, describe))


def _described_data(o: Any) -> Optional[Dict[str, Any]]:
    """A dataset or a data frame as a record shows it, by name and shape; None for any other value.

    The rows of a Spark frame are not counted (that would start a job over its source):
    its shape gives the columns only.
    """
    for registered, describe in _DATA_DESCRIPTIONS:
        if isinstance(o, registered):
            return describe(o)
    kind = type(o)
    if kind.__module__.startswith("pyspark.sql") and kind.__name__ == "DataFrame":
        return {"frame": None, "type": "spark DataFrame", "shape": [None, len(o.columns)]}
    if isinstance(o, (pd.DataFrame, pd.Series)):
        name = o.name if isinstance(o, pd.Series) else None
        return {"frame": None if name is None else str(name), "type": kind.__name__, "shape": list(o.shape)}
    return None


class DataclassEnhancedJSONEncoder(json.JSONEncoder):
    """Writes dataclasses field by field, and datasets and frames by their description.

    Fields are read, never copied: a dataclass may hold a snapshot's datasets, whose
    frames must not be deep-copied (a Spark frame refuses it). ``described`` tells
    whether anything was written by description.
    """

    described = False

    def default(self, o):
        description = _described_data(o)
        if description is not None:
            self.described = True
            return description
        if is_dataclass(o):
            if isinstance(o, type):
                raise TypeError(f"Object of type {type(o).__name__} is not JSON serializable")
            return {item.name: getattr(o, item.name) for item in fields(o)}
        return super().default(o)


def get_function_config() -> Optional[Mapping[str, Any]]:
    if not _current_scan_names:
        return None
    name = _current_scan_names[-1]
    return {name: _current_overriden_config[name]}


INSTANCE_MAPPINGS: Dict[str, type] = {"bias_params": BiasParams}


def _build_actual_config(
    function_sig: Signature,
    arg_names: List[str],
    current_wrapped_args: Mapping[str, Any],
    default_params: Optional[Mapping[str, Any]] = None,
) -> Dict[str, Any]:
    record = dict(current_wrapped_args)
    record.pop("self", None)
    record.pop("cls", None)

    parameters = function_sig.parameters
    for name in arg_names:
        if name not in current_wrapped_args:
            default = parameters[name].default
            if default is not Parameter.empty:
                record[name] = default

    # The extra keywords too: the record is stored as JSON, so a value JSON cannot hold (a table handed to a
    # metric) is left out of it like a named argument's, never failing the stored scan.
    named = set(arg_names)
    for name in [key for key in arg_names if key in record] + [key for key in record if key not in named]:
        encoder = DataclassEnhancedJSONEncoder()
        try:
            text = encoder.encode(record[name])
        except (TypeError, OverflowError):
            del record[name]
            continue
        if encoder.described:
            # The record keeps the description, not the data: it is stored as JSON.
            record[name] = json.loads(text)
        # A None that the consulted section did not supply is noise: the
        # function's own default, not a configured choice.
        if name in named and text == "null" and default_params is not None and name not in default_params:
            del record[name]

    if "extras" in record:
        return record
    parameter_names = set(arg_names)
    extras = {key: value for key, value in record.items() if key not in parameter_names}
    if extras:
        for key in extras:
            del record[key]
        record["extras"] = extras
    return record


def _section_of(config: Any, name: str) -> Optional[Mapping[str, Any]]:
    # A configuration that is not an object of sections supplies nothing.
    if not isinstance(config, Mapping) or name not in config:
        return None
    section = config[name]
    if not isinstance(section, Mapping):
        raise TypeError(
            f"Configuration section '{name}' must be a JSON object, not {type(section).__name__}"
        )
    return section


def _configured_wrapper(fn: Callable, call_name: str, take_extras: bool) -> Callable:
    function_sig = inspect.signature(fn)
    arg_names = list(function_sig.parameters)

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        effective = dict(zip(arg_names, args))
        effective.update(kwargs)

        consulted = None
        config = get_config()
        if config is not None:
            missing = [name for name in arg_names if name not in effective]
            section = _section_of(config, call_name) if missing else None
            if section is not None:
                consulted = section
                # Configured values are deep-copied: a function that edits a
                # list it was given must not change the loaded configuration.
                for name in missing:
                    if name in section:
                        value = copy.deepcopy(section[name])
                        if name in INSTANCE_MAPPINGS:
                            value = INSTANCE_MAPPINGS[name](**value)
                        effective[name] = value
                extras = section.get("extras")
                if take_extras and "extras" not in missing and isinstance(extras, Mapping):
                    for key, value in extras.items():
                        if key not in effective:
                            effective[key] = copy.deepcopy(value)

        # A nested call under the same name replaces this record and it is not
        # restored: the stored scan configuration is the innermost call's.
        _current_overriden_config[call_name] = _build_actual_config(
            function_sig, arg_names, effective, consulted
        )
        _current_scan_names.append(call_name)
        try:
            return fn(**effective)
        finally:
            _current_scan_names.pop()

    return wrapper


def use_config_section_for_missing_args(section_name: str) -> Callable[[FuncT], FuncT]:
    """Decorate a function so that if it is called with missing parameters, we can
    retrieve them from the specified section in the currently loaded configuration
    """

    def inner(fn: FuncT) -> FuncT:
        return _configured_wrapper(fn, section_name, take_extras=False)

    return inner


def use_config_for_missing_args(fn: FuncT) -> FuncT:
    """Decorate a function so that if it is called with missing parameters, we can
    retrieve them from the currently loaded configuration
    """
    return _configured_wrapper(fn, fn.__name__, take_extras=True)


# ---------------------------------------------------------------------------
# Pipeline run details
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class PipelineDetails:
    name: str
    run_id: str


@contextmanager
def vexo_pipeline_details(
    pipeline_name: str, run_id: Optional[str] = None
) -> Generator[PipelineDetails, None, None]:
    """Tag everything done inside the block as one run of the pipeline ``pipeline_name``.

    Without ``run_id`` each block gets a new random UUID as its run id.
    """
    if run_id is None:
        run_id = str(uuid.uuid4())
    details = PipelineDetails(name=pipeline_name, run_id=run_id)
    _current_pipeline_and_run_ids.append(details)
    try:
        yield details
    finally:
        _remove_by_identity(_current_pipeline_and_run_ids, details)


def get_pipeline_details() -> Optional[PipelineDetails]:
    if _current_pipeline_and_run_ids:
        return _current_pipeline_and_run_ids[-1]
    return None
