"""The root-cause walk from a concatenation of a helper's results gathered in a list, a dict or by a thread
pool's `map` goes on through each result to the table it was made from, and names the change written into
that table, never the concatenation; both scanners, through the functions the daemon's handlers call
(`GATHERED_PARTS` of the sales script, tests/support/scripts). A change the helper itself makes is named at
its line in the helper, whether a thread pool's threads or the script's own thread ran it."""

import re

import pytest
from support import scripts
from support.code_scanner import SCANNERS, RecordingTelemetry, scan_with

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.implementations.rca import VexoRCARecommender

pytestmark = pytest.mark.slow


def walks_from(text, scanner, line):
    result = scan_with(scanner, text, {"__name__": "__main__",
                                       "__file__": str(scripts.path_of("sales_gathered_parts"))})
    assert result.scan_errors is None
    found = []
    for record in utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result):
        if record["alias"] != "z_score" or record["line_no"] != line:
            continue
        outcome = utils.run_test(result, VexoRCARecommender(), line, record["content"], RecordingTelemetry())
        if outcome["result"] and len(outcome["result"]["issues"]) and outcome["rca_config"]:
            found.append(utils.run_rca(result, record["content"], outcome["rca_config"]))
    return found


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("place", scripts.FAULT_PLACES)
@pytest.mark.parametrize("form", list(scripts.GATHERED_PARTS))
def test_the_walk_from_gathered_parts_names_the_change_in_the_table_they_came_from(fresh_engine_store, form, place,
                                                                                    scanner):
    text, fault, whole = scripts.gathered_variant(form, place)
    walks = walks_from(text, scanner, whole)
    assert walks, "the planted prices are flagged on the concatenation"
    # The table written into, under its own name (and a loop's variable that held it, where one did): the
    # later split, or the helper's copy, whichever thread ran the helper.
    written = "late" if place == "table" else "kept"
    for rca in walks:
        terminal = {(context.dataset.state.line_no, feature)
                    for context, _result, features in rca.get_terminal_node_context() for feature in features}
        interpretation = rca.interpret()
        assert (fault, "price") in terminal, interpretation
        assert not any(line == whole for line, _feature in terminal), interpretation
        root = rf'for feature "price" is at Dataset with variable names "(.*?)" \(created on line {fault}\)'
        named = re.findall(root, interpretation)
        assert named and all(written in names.split(", ") for names in named), interpretation
