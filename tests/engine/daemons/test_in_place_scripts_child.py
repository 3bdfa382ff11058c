"""Faults written in place after the split, through a daemon child's scan, test, root-cause and single-fix
requests, its model a loopback stand-in of OpenAI's chat completions (no vendor is called): the walk names
the changing statement and the fix is offered for it; folds of a cross-validation and a regressor's model
tests as the editor receives them."""

import re

import pytest
from support import scripts
from support.daemon_walks import ROOT_LINE, fixing_daemon, root_cause_walks, run_test_of, scanned

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]


@pytest.fixture(scope="module")
def child_on_loopback(tmp_path_factory):
    with fixing_daemon(tmp_path_factory.mktemp("in-place-daemon")) as found:
        yield found


@pytest.mark.parametrize("shape", list(scripts.IN_PLACE_SHAPES))
def test_the_walk_and_the_fix_name_the_statement_that_changed_the_table(child_on_loopback, shape):
    child, model, work = child_on_loopback
    name, text, line = scripts.in_place_variant(shape)
    feature = scripts.IN_PLACE_SHAPES[shape][1]
    path, records = scanned(child, work, name, text)
    # A write through a view is a state of the view and of the table it views, each with its tests (the
    # view's own values, all rescaled, need not be outlying among themselves).
    at_line = [r for r in records if r["line_no"] == line and r["alias"] == "z_score"]
    assert at_line
    named = []
    for request, rca in root_cause_walks(child, path, at_line):
        assert rca["state"] == "completed"
        roots = rca["interpretation"].split(" \n\n", 1)[1]
        # Where the planted column is flagged, it is placed at the planted line only, never earlier.
        placed = re.findall(rf'for feature "{re.escape(feature)}" is at Dataset with variable names "[^"]*" '
                            r"\(created on line (\d+)\)", roots)
        assert set(placed) <= {str(line)}, roots
        if f'for feature "{feature}" is at Dataset with variable names "X_test" (created on line {line})' in roots:
            named.append((request, rca["interpretation"]))
    assert named
    request, interpretation = named[0]
    # A statement in a loop's body is offered and placed as written, without its indentation.
    statement = text.split("\n")[line - 1].strip()
    model.statement, model.offered = statement, []
    reply = child.ask({"action": "run_vaz", **request}, "vaz_result", 600)["result"]
    assert statement in model.offered
    # Only statements the walk names as a feature's root are offered: not the load line for the planted
    # feature, whose natural outliers the walk did not follow.
    lines = text.split("\n")
    roots = {lines[int(number) - 1].strip() for number in ROOT_LINE.findall(interpretation)}
    assert {code.strip().split("\n")[0] for code in model.offered} <= roots
    assert (reply["original"], reply["originalStartLine"], reply["originalEndLine"]) == (statement, line, line)
    assert reply["result"] == statement


@pytest.mark.parametrize("shape", ["loc assignment", "array slice", *scripts.REACHED_SHAPES])
def test_without_the_fault_the_walk_names_no_root_at_that_statement(child_on_loopback, shape):
    child, _model, work = child_on_loopback
    name, text, line = scripts.in_place_variant(shape, clean=True)
    path, records = scanned(child, work, f"{name}_clean", text)
    at_line = [r for r in records if r["line_no"] == line and r["alias"] == "z_score"]
    if shape not in scripts.REACHED_SHAPES:
        assert len(at_line) == 1
    for _request, rca in root_cause_walks(child, path, at_line):
        roots = rca["interpretation"].split(" \n\n", 1)[1]
        assert f"(created on line {line})" not in roots


def test_folds_of_a_cross_validation_and_a_regressor_as_the_editor_receives_them(child_on_loopback):
    child, _model, work = child_on_loopback
    text = scripts.source_of("churn_user_model_folds")
    counts = [len(scanned(child, work, f"folds_{folds}", text.replace("cv=10", f"cv={folds}"))[1])
              for folds in (10, 30)]
    assert counts[0] == counts[1]
    _path, records = scanned(child, work, "regressor", scripts.source_of("shop_prices_loc_in_cents"))
    aliases = {record["alias"] for record in records}
    assert "feature_drift" in aliases and "accuracy_metrics" not in aliases


def test_a_helper_changing_both_splits_gives_each_change_its_tests(child_on_loopback):
    child, _model, work = child_on_loopback
    text = scripts.source_of("shop_prices_rescale_helper")
    line = text.split("\n").index('    df.loc[df.index[:6], "price"] *= factor') + 1
    path, records = scanned(child, work, "rescale_helper", text)
    z_scores = [record for record in records if record["line_no"] == line and record["alias"] == "z_score"]
    assert len({record["content"]["parameters"]["dataset"] for record in z_scores}) == 2
    flagged = []
    for record in z_scores:
        issues = run_test_of(child, path, record)["result"]["issues"]
        flagged.append(max((value for issue in issues if issue.get("feature") == "price"
                            for value in issue.get("value") or []), default=0) > 1000)
    # The training split's prices times 1000 are flagged; the test split's, left as they were, are not.
    assert sorted(flagged) == [False, True]


# A sample of the unseen-change table through the daemon: forms the scanners place (a dict of the splits, a
# ufunc's `at` on a view, a write through `getattr`) and one the guard marks (through a function's return).
GUARD_SAMPLE = {
    "dict of splits": ('frames = {"train": X_train, "test": X_test}\n'
                       'frames["test"].loc[in_cents, "price"] *= 1000', True),
    "ufunc at": ('import numpy as np\nprices = X_test["price"].to_numpy()\n'
                 "np.multiply.at(prices, np.flatnonzero(in_cents), 1000.0)", True),
    "getattr": ('box = type("Box", (), {})()\nbox.frame = X_test\n'
                'getattr(box, "frame").loc[in_cents, "price"] *= 1000', True),
    "a function's return": ('get = lambda: X_test\nget().loc[in_cents, "price"] *= 1000', False),
}


@pytest.mark.parametrize("shape", list(GUARD_SAMPLE))
def test_a_change_the_scan_places_or_guards_is_never_put_on_the_split(child_on_loopback, shape):
    child, model, work = child_on_loopback
    text = scripts.source_of("shop_prices_loc_in_cents")
    planted, placed = GUARD_SAMPLE[shape]
    text = text.replace(scripts._LOC, planted)
    lines = text.split("\n")
    split_line = next(number for number, code in enumerate(lines, 1) if "train_test_split(X, y" in code)
    line = lines.index(planted.split("\n")[-1]) + 1
    path, records = scanned(child, work, f"guard_{shape.replace(' ', '_')}", text)
    # No test at the split reports the planted prices as its own.
    for record in [r for r in records if r["line_no"] == split_line and r["alias"] == "z_score"]:
        issues = run_test_of(child, path, record)["result"]["issues"]
        assert max((value for issue in issues if issue.get("feature") == "price"
                    for value in issue.get("value") or []), default=0) < 1000, record
    walked = []
    for request, rca in root_cause_walks(child, path, [r for r in records
                                                       if r["line_no"] == line and r["alias"] == "z_score"]):
        roots = rca["interpretation"].split(" \n\n", 1)[1]
        named = set(re.findall(r'for feature "price" is at .*?\(created on line (\d+)\)', roots))
        assert named <= {str(line)}, roots
        walked.append((request, named))
    assert any(named == {str(line)} for _request, named in walked) == placed
    for request, named in walked:
        if named:
            model.statement, model.offered = lines[line - 1], []
            child.ask({"action": "run_vaz", **request}, "vaz_result", 600)
            assert lines[split_line - 1] not in model.offered
