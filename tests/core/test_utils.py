import os
import pickle
import stat
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.core.datasets.utils as dataset_utils
import vexo_lanthor.core.utils as utils
from vexo_lanthor.core.utils import (
    abscorrcoef,
    flag_biased_groups,
    load_obj,
    load_sample,
    safecorrcoef,
    save_obj,
)

# --- correlation --------------------------------------------------------------------------------


@pytest.mark.parametrize("function", [abscorrcoef, safecorrcoef])
@pytest.mark.parametrize(
    "x, y",
    [
        ([2, 2, 2], [1, 2]),  # constant x: y is not even looked at
        ([1, 2, 3], [4, 4, 4]),
        ([], []),
        ([1.0, np.nan, 3.0], [1.0, 2.0, 4.0]),
    ],
)
def test_degenerate_input_gives_plain_zero(function, x, y):
    result = function(x, y)
    assert result == 0.0 and type(result) is float


def test_signed_and_absolute():
    assert safecorrcoef((1, 2, 3), (3, 2, 1)) == pytest.approx(-1.0)
    result = abscorrcoef((1, 2, 3), (3, 2, 1))
    assert result == pytest.approx(1.0) and isinstance(result, np.floating)
    assert isinstance(abscorrcoef(pd.Series([1, 2, 4]), np.array([1, 3, 2])), np.floating)


def test_length_mismatch_of_usable_vectors_raises():
    with pytest.raises(ValueError):
        safecorrcoef([1, 2, 3], [1, 2])


# --- pickle files -------------------------------------------------------------------------------


def test_text_path_is_a_prefix(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    save_obj({"a": 1}, "model", "out")
    assert (tmp_path / "outmodel.pkl").is_file()
    (tmp_path / "out").mkdir()
    save_obj([1, 2], "model", "out/")
    assert load_obj("model", Path("out")) == [1, 2]


def test_path_object_is_a_folder_and_protocol_4(tmp_path):
    save_obj({"k": (1, 2.5)}, "m", tmp_path)
    raw = (tmp_path / "m.pkl").read_bytes()
    assert raw[:2] == b"\x80\x04"
    assert load_obj("m", tmp_path) == {"k": (1, 2.5)}


def test_none_path_fails_before_touching_files(tmp_path):
    with pytest.raises(TypeError):
        save_obj(1, "m", None)


def test_load_obj_needs_a_path_object(tmp_path):
    save_obj(1, "m", tmp_path)
    with pytest.raises(TypeError):
        load_obj("m", str(tmp_path))


def test_missing_folder(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        save_obj(1, "m", tmp_path / "nowhere")
    assert caught.value.filename == str(tmp_path / "nowhere" / "m.pkl")
    with pytest.raises(FileNotFoundError):
        load_obj("m", tmp_path)


def test_failed_pickle_leaves_old_file_and_no_temporary(tmp_path):
    save_obj("old", "m", tmp_path)
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        save_obj(lambda: None, "m", tmp_path)
    assert load_obj("m", tmp_path) == "old"
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        save_obj(lambda: None, "new", tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.pkl"]


def test_file_permissions(tmp_path):
    umask = os.umask(0o022)
    try:
        save_obj(1, "fresh", tmp_path)
        assert stat.S_IMODE((tmp_path / "fresh.pkl").stat().st_mode) == 0o644
        (tmp_path / "fresh.pkl").chmod(0o600)
        save_obj(2, "fresh", tmp_path)
        assert stat.S_IMODE((tmp_path / "fresh.pkl").stat().st_mode) == 0o600
    finally:
        os.umask(umask)


def test_replacing_a_private_file_never_exposes_its_content(tmp_path):
    seen_modes = []

    class Spy:
        # Runs while the new content is being pickled into the temporary file.
        def __reduce__(self):
            seen_modes.extend(
                stat.S_IMODE(p.stat().st_mode) for p in tmp_path.iterdir() if p.name != "secret.pkl"
            )
            return (str, ("new",))

    umask = os.umask(0o022)
    try:
        save_obj("old", "secret", tmp_path)
        (tmp_path / "secret.pkl").chmod(0o600)
        save_obj(Spy(), "secret", tmp_path)
    finally:
        os.umask(umask)
    assert seen_modes and all(mode & 0o077 == 0 for mode in seen_modes)
    assert stat.S_IMODE((tmp_path / "secret.pkl").stat().st_mode) == 0o600
    assert load_obj("secret", tmp_path) == "new"


def test_symlinked_target_is_written_through(tmp_path):
    real = tmp_path / "real.pkl"
    save_obj(1, "real", tmp_path)
    (tmp_path / "link.pkl").symlink_to(real)
    save_obj(2, "link", tmp_path)
    assert (tmp_path / "link.pkl").is_symlink() and load_obj("real", tmp_path) == 2


def test_unreadable_file_is_not_a_pickle(tmp_path):
    (tmp_path / "junk.pkl").write_bytes(b"not a pickle")
    with pytest.raises(pickle.UnpicklingError):
        load_obj("junk", tmp_path)


# --- dataset utilities --------------------------------------------------------------------------


def test_dataset_utilities_are_the_same_functions():
    assert utils.split_dataset is dataset_utils.split_dataset
    assert utils.guess_cont_cat_col is dataset_utils.guess_cont_cat_col


# --- sample data --------------------------------------------------------------------------------


def test_core_package_folders():
    core = Path(utils.__file__).parent
    assert utils._get_core_sample_data_path() == core / "sample_data"
    assert utils._get_core_sample_data_path("db/migrations") == core / "db" / "migrations"


def test_bundled_credit_sample():
    table = load_sample("credit")
    assert isinstance(table, pd.DataFrame) and len(table) >= 2000
    for column in ("approved", "gender", "age_group"):
        assert column in table.columns
    assert set(table["approved"]) == {0, 1}
    pd.testing.assert_frame_equal(table, load_sample("credit.csv"))


@pytest.fixture
def samples(tmp_path, monkeypatch):
    monkeypatch.setattr(utils, "_get_core_sample_data_path", lambda folder_name="sample_data": tmp_path)
    return tmp_path


def test_pickle_wins_over_table(samples):
    (samples / "both.pkl").write_bytes(pickle.dumps({"from": "pickle"}))
    (samples / "both.csv").write_text("a,b\n1,2\n")
    assert load_sample("both") == {"from": "pickle"}
    assert load_sample("both.csv").to_dict("list") == {"a": [1], "b": [2]}


def test_full_name_probes_doubled_extensions_first(samples):
    (samples / "data.csv").write_text("a\n1\n")
    (samples / "data.csv.pkl").write_bytes(pickle.dumps("probed"))
    assert load_sample("data.csv") == "probed"


def test_other_extension_is_refused_clearly(samples):
    (samples / "notes.txt").write_text("x")
    with pytest.raises(ValueError, match="only .pkl and .csv"):
        load_sample("notes.txt")


def test_missing_sample_names_the_unchanged_name(samples):
    with pytest.raises(FileNotFoundError) as caught:
        load_sample("absent")
    assert caught.value.filename == str(samples / "absent")


def test_names_outside_the_sample_folder_are_refused(samples):
    (samples.parent / "evil.pkl").write_bytes(pickle.dumps("evil"))
    with pytest.raises(ValueError, match="outside the sample-data folder"):
        load_sample("../evil")


# --- biased groups ------------------------------------------------------------------------------

SCORES = {"a": 5.0, "b": np.nan, "c": 3.0, "d": -1.0, "e": 2.0}


@pytest.mark.parametrize(
    "scores, cutoff, expected",
    [
        (SCORES, 0.4, ["a"]),
        (SCORES, 0.5, ["a", "c"]),
        (SCORES, 1, ["a", "c", "e"]),
        ({}, 0.5, []),
        ({"x": 9.0, "y": 8.0}, 0.4, []),
        ({"x": 0.0, "y": -2.0}, 1, []),
        ({"x": 2.0, "y": 2.0}, 0.5, ["x"]),
        ({"y": 2.0, "x": 2.0}, 0.5, ["y"]),
        (SCORES, -1, []),
    ],
)
def test_flag_biased_groups(scores, cutoff, expected):
    assert flag_biased_groups(scores, cutoff) == expected


def test_flag_biased_groups_keeps_callers_mapping():
    scores = dict(SCORES)
    flag_biased_groups(scores, 1)
    assert list(scores) == list(SCORES) and np.isnan(scores["b"])


@pytest.mark.parametrize("bad, error", [({"a": None}, TypeError), ({"a": "x"}, TypeError), ([1, 2], AttributeError)])
def test_flag_biased_groups_errors(bad, error):
    with pytest.raises(error):
        flag_biased_groups(bad, 0.5)
