"""Import cost of the three base modules against importing their dependencies alone."""

from harness import fresh_interpreter_times, peak_rss_of

OURS = "import halvin.common.enum_, halvin.modelbridge, halvin.inference_services.values"
# What those three modules import besides each other: the floor any implementation pays.
PEER = "import enum, typing, json, pathlib, types, pydantic, packaging.version"


def run():
    ours, peer = fresh_interpreter_times([OURS, PEER])
    return [
        {
            "name": "import enum_, modelbridge, values",
            "ours": ours,
            "peer": peer,
            "peer_name": "import of the dependencies alone",
            "goal": "<= 1.2x",
        },
        {
            "name": "import enum_, modelbridge, values (peak RSS)",
            "ours": peak_rss_of(OURS),
            "peer": peak_rss_of(PEER),
            "peer_name": "import of the dependencies alone",
            "goal": "<= 1.2x",
            "unit": "bytes",
        },
    ]
