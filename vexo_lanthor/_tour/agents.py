"""The agents' sections, on scripted offline models (nothing goes to a vendor): code fixes and code assessment."""

from __future__ import annotations

from datetime import datetime, timezone
from uuid import uuid4


def show_code_fixes(scan=None) -> None:
    """Two failed tests on the example's feature table: code fixes, their reconciliation and the fixed script.

    The agents' models are scripted offline stand-ins (pydantic-ai's FunctionModel): nothing goes to a vendor.
    """
    import asyncio
    import difflib
    from importlib.resources import files

    from pydantic_ai.messages import ModelResponse, ToolCallPart
    from pydantic_ai.models.function import FunctionModel

    from vexo_lanthor.agent.agent_utils import (
        apply_reconciled_fixes,
        run_agent_code_fix,
        run_agent_code_fix_reconciliations,
    )
    from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent
    from vexo_lanthor.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vexo_lanthor.engine.entities.rca_config import VexoDataset, VexoTestContext
    from vexo_lanthor.engine.entities.results import EntityTestResult, RCAResults
    from vexo_lanthor.engine.entities.test_config import EntityTest

    configured = PydanticCodeFixAgentProvider.get_instance()
    print("Code-fix agent from the settings: " + (f"{type(configured).__name__} ({configured.get_provider_name()})"
          if configured else "none (LLM use is off or no API key is set)"))
    script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
    source = script.read_text(encoding="utf-8")
    if scan is None:
        from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner

        scan = DebuggerCodeScanner().scan_code(source, scan_globals={"__file__": str(script)})
    table = next(state for state in scan.get_dataframes() if "features" in state.names)
    rules = [("Loans within four years of income", "loan_amount <= 4 * income",
              'features["loan_amount"] = features["loan_amount"].clip(upper=4 * features["income"])'),
             ("Loan terms of at most four years", "loan_duration_months <= 48",
              'features["loan_duration_months"] = features["loan_duration_months"].clip(upper=48)')]
    issues = {}
    for description, rule, _ in rules:
        test = EntityTest.model_validate({
            "name": "pandas_logic_test", "category": "data_patterns", "description": description,
            "parameters": {"dataset": table.object_id, "rule_logic": rule}, "number_of_datasets_required": 1,
            "number_of_models_required": 0, "feature_type": ["numerical"], "version": "2.0.0", "active": True})
        run = EntityTestResult(uuid4(), test.alias, test.parameters, datetime.now(timezone.utc), test=test,
                               result=test.test(dataset=table, rule_logic=rule), test_ran=True)
        # A root-cause result that blames the table itself.
        issues[run] = (table, RCAResults(results={("rule", VexoTestContext(
            dataset=VexoDataset.from_scanned_state(table))): run}))
    keep = 'features = prepared.drop(columns=["approved"])'

    def answer(info, arguments):
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, arguments)])

    def propose(messages, info):  # one clip for the rule the query's test summary names
        wanted = next(clip for description, _, clip in rules if description in info.instructions)
        return answer(info, {"code_fixes": [{"object_id": table.object_id, "code_fix": f"{keep}\n{wanted}",
                                             "code_fix_description": "Clip the values that break the rule."}]})

    def merge(messages, info):
        return answer(info, {"object_id": table.object_id, "code_fix": "\n".join([keep, *(c for *_, c in rules)]),
                             "code_fix_description": "Clip loan amounts and terms.",
                             "reconciliation_description": "Both clips kept, one after the other."})

    def offline(base, respond):
        class Scripted(base):
            def get_model(self, api_key, model_name, settings):
                return FunctionModel(respond, model_name=model_name)

            def get_default_model_name(self):
                return "scripted"

        return Scripted(api_key="offline")

    async def fix_and_merge():
        fixes = await run_agent_code_fix(scan, source, issues, agent=offline(AbstractCodeFixAgent, propose))
        merged = await run_agent_code_fix_reconciliations(
            scan, source, fixes, agent=offline(AbstractCodeFixReconciliationAgent, merge))
        return fixes, merged

    fixes, merged = asyncio.run(fix_and_merge())
    print("Code fixes from scripted offline models (FunctionModel; nothing goes to a vendor):")
    for run in issues:
        print(f"  failed test {run.test.description!r} on 'features' (line {table.line_no}): "
              f"{run.number_of_issues()} rows")
    print(f"  {sum(map(len, fixes.values()))} fixes proposed, {len(merged)} after reconciliation: "
          f"{next(iter(merged.values())).reconciliation_description}")
    fixed = apply_reconciled_fixes(source, scan, merged)
    for line in difflib.unified_diff(source.splitlines(), fixed.splitlines(), script.name,
                                     f"{script.name} (fixed)", lineterm=""):
        print(f"  {line}")


def show_code_assessment(scan) -> None:
    """The example's code batches, the states the documentation agent describes, a code assessment with an
    offline stand-in model (pydantic-ai's TestModel: nothing goes to a vendor), and the LLM status reply."""
    import json
    import os
    from importlib.resources import files

    from pydantic_ai.models.test import TestModel

    from vexo_lanthor.agent.documentation_base_agent import selected_states
    from vexo_lanthor.agent.implementations.code_assessment_agents import AbstractBaseCodeLoopingAgent
    from vexo_lanthor.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
    from vexo_lanthor.agent.implementations.code_assessment_agents.utils import batch_code
    from vexo_lanthor.engine.daemons.utils import publish_llm_info

    script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
    source = script.read_text(encoding="utf-8")
    batches, starts = batch_code(source, 50)
    print(f"Code batches of {script.name} at 50 lines: "
          + ", ".join(f"{first}-{first + batch.count(chr(10))}" for batch, first in zip(batches, starts)))
    print(f"Documentation metadata: {len(selected_states(scan))} of {len(scan.values)} recorded states "
          "(models, source and terminal data)")
    requests = []

    class CountingTestModel(TestModel):
        async def request(self, *args, **kwargs):
            requests.append(1)
            return await super().request(*args, **kwargs)

    report = AbstractBaseCodeLoopingAgent(CountingTestModel()).query(source, scan, batch_size=50).output
    print(f"Code assessment with an offline stand-in (TestModel): {len(requests)} request(s) for {len(batches)} "
          f"batch(es); sections: {', '.join(CodeReportOutput.model_fields[name].description for name in dict(report))}")

    class Replies:
        def send_json(self, obj, flags=0, **kwargs):
            print(f"LLM status reply (LLM off): {json.dumps(obj)}")

    switch = os.environ.get("VEXO_LLM_ENABLED")
    os.environ["VEXO_LLM_ENABLED"] = "0"
    try:
        publish_llm_info(Replies())
    finally:
        if switch is None:
            del os.environ["VEXO_LLM_ENABLED"]
        else:
            os.environ["VEXO_LLM_ENABLED"] = switch
