"""A nightly import job as a workflow: steps, a `while` loop and an `if` branch, read from YAML.

Conditions are Python expressions over the context dict that the host passes in; here it holds
the job record, which the processes update as they go. Observers see every state change of a
run. A process may also return a coroutine: run through `execute_async`, the workflow waits for
it on the host's event loop.
"""

import asyncio
from dataclasses import dataclass

from zelvo_core import FSMState, WorkflowEngine

WORKFLOW = """
steps:
  - connect
  - flux: while
    condition: job.imported < job.batches
    do:
      - import_batch
  - flux: if
    condition: job.failed == 0
    then:
      - publish
    else:
      - process: report_failures
  - disconnect
"""


@dataclass
class Job:
    batches: int
    imported: int = 0
    failed: int = 0


workflow = WorkflowEngine(WORKFLOW)
workflow.add_state_observer(lambda old, new: print(f"  state: {old!r} -> {new!r}"))
print("simulated (blocks are not entered):", workflow.simulate({}))

job = Job(batches=3)


def run(process):
    print("  run", process)
    if process == "import_batch":
        job.imported += 1


print("first run:")
print("executed:", workflow.execute({"job": job}, run))
print("complete:", workflow.fsm_state == FSMState.Complete)

# The second job has a batch that fails to import, and its import is a download on the event loop.
job = Job(batches=1)


async def download_and_import(process):
    await asyncio.sleep(0.01)
    run(process)
    job.failed += 1


def executor(process):
    return download_and_import(process) if process == "import_batch" else run(process)


async def main():
    return await workflow.execute_async({"job": job}, executor)


print("second run:")
print("executed:", asyncio.run(main()))
print("history:", workflow.state_history)
